// A scriptable stand-in for the owner prompt, for tests of whatever asks the
// owner: each evaluation succeeds, fails, is cancelled or never answers, and
// the prompts are counted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/platform/localauth/localauth.h"

namespace quarrix::platform::localauth {

class ScriptedOwner {
 public:
  enum class Outcome { Succeed, Fail, Cancel, NeverReply, Hold };

  // Outcomes for the next prompts, in order; the last one repeats. Hold
  // keeps the prompt open until Release.
  void Script(std::deque<Outcome> outcomes);
  // Whether a context says the owner can be asked.
  void SetAvailable(bool available);
  // Prompts shown so far.
  int Prompts() const;
  // Prompts currently open.
  int Open() const;
  // Invalidations seen so far.
  int Invalidations() const;
  // Blocks until n prompts have been shown.
  void WaitPrompts(int n) const;
  // Answers every held prompt.
  void Release(bool ok);

  // A factory of contexts driven by this script.
  std::function<std::unique_ptr<Context>()> Factory();

 private:
  friend class ScriptedContext;
  struct Pending {
    std::function<void(bool)> reply;
    bool honours_invalidate;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Outcome> script_{Outcome::Succeed};
  bool available_ = true;
  int prompts_ = 0;
  int invalidations_ = 0;
  std::deque<std::shared_ptr<Pending>> open_;
};

}  // namespace quarrix::platform::localauth
