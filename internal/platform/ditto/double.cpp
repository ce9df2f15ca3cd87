/*
 * Logs each request under a mutex, then either returns the error registered for that source or
 * hands over to the real Copy.
 */
#include "internal/platform/ditto/double.h"

namespace quarrix::platform::ditto {

void ScriptedCopier::Fail(const std::string& src, std::string text) {
  std::lock_guard lock(mu_);
  fail_[src] = std::move(text);
}

std::vector<std::pair<std::string, std::string>> ScriptedCopier::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Copier ScriptedCopier::AsCopier() {
  return [this](const std::string& src, const std::string& dst) -> base::Status {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(src, dst);
      if (auto it = fail_.find(src); it != fail_.end()) return base::Error(it->second);
    }
    // Runs after the lock is released, so a long copy does not block Fail or Calls.
    return Copy(src, dst);
  };
}

}  // namespace quarrix::platform::ditto
