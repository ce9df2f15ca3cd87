/*
 * Chosen process facts are kept under a mutex and served through callables, which ask the system
 * when nothing was chosen. Values set after a callable was handed out still take effect, because
 * it reads them at each call.
 */
#include "internal/platform/procinfo/double.h"

namespace quarrix::platform::procinfo {

void FakeProcesses::SetExecutable(std::string path) {
  std::lock_guard lock(mu_);
  exe_ = std::move(path);
}

void FakeProcesses::SetStart(pid_t pid, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  starts_[pid] = at;
}

ExecutableFinder FakeProcesses::Finder() {
  // Holds a pointer to this object, which must outlive the callable.
  return [this]() -> base::Result<std::string> {
    std::lock_guard lock(mu_);
    if (exe_) return *exe_;
    return ExecutablePath();
  };
}

StartTimeReader FakeProcesses::Starts() {
  return [this](pid_t pid) -> base::Result<std::chrono::system_clock::time_point> {
    {
      std::lock_guard lock(mu_);
      if (auto it = starts_.find(pid); it != starts_.end()) return it->second;
    }
    // The mutex is released before the real reading.
    return StartTime(pid);
  };
}

}  // namespace quarrix::platform::procinfo
