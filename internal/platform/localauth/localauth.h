// Owner authentication on this machine: a context that says whether the
// owner can be asked, asks with a reason text and a reply, and can withdraw
// the question. The system context shows a GTK prompt on the main loop and
// checks the password with PAM on a worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/secret.h"

namespace quarrix::platform::localauth {

class Context {
 public:
  virtual ~Context() = default;
  // Whether the owner can be asked at all (a display and the PAM service).
  virtual bool CanEvaluate() = 0;
  // Asks the owner. reply runs exactly once, on any thread, with whether the
  // owner was authenticated; also after Invalidate or when the prompt goes
  // away with the window.
  virtual void Evaluate(std::string reason, std::function<void(bool)> reply) = 0;
  // Withdraws the prompt; a pending evaluation replies false before this
  // returns.
  virtual void Invalidate() = 0;
};

struct PamOptions {
  std::string service = "quarrix-desktop";
  // Where the service file lives; empty for the system's directory.
  std::string confdir;
  // The account to check; empty for the account running the process.
  std::string user;
};

// The prompt over the running GTK main loop, with PAM behind it.
std::unique_ptr<Context> NewSystemContext(PamOptions options = {});

// One PAM conversation answering with password: authenticate and check the
// account. False on any failure.
bool CheckPassword(const PamOptions& options, const base::SecretBytes& password);

}  // namespace quarrix::platform::localauth
