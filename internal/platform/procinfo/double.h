// A test stand-in for process facts: a chosen executable path and chosen
// start times, falling back to the real ones for processes not listed.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::platform::procinfo {

class FakeProcesses {
 public:
  void SetExecutable(std::string path);
  void SetStart(pid_t pid, std::chrono::system_clock::time_point at);
  ExecutableFinder Finder();
  StartTimeReader Starts();

 private:
  std::mutex mu_;
  std::optional<std::string> exe_;
  std::map<pid_t, std::chrono::system_clock::time_point> starts_;
};

}  // namespace quarrix::platform::procinfo
