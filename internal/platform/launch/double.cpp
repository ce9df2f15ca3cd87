/*
 * Logs each opening under a mutex, then answers with the set failure, the result of the test's own
 * opener, or success when neither is set.
 */
#include "internal/platform/launch/double.h"

namespace quarrix::platform::launch {

void RecordingOpener::Fail(std::string text) {
  std::lock_guard lock(mu_);
  fail_ = std::move(text);
}

void RecordingOpener::OnOpen(Opener run) {
  std::lock_guard lock(mu_);
  run_ = std::move(run);
}

std::vector<Opening> RecordingOpener::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Opener RecordingOpener::AsOpener() {
  return [this](const std::string& bundle, const std::vector<std::string>& args) -> base::Status {
    Opener run;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Opening{bundle, args});
      if (fail_) return base::Error(*fail_);
      run = run_;
    }
    // Runs on a copy outside the lock, so it may call this object's methods without deadlock.
    if (run) return run(bundle, args);
    return base::Ok();
  };
}

}  // namespace quarrix::platform::launch
