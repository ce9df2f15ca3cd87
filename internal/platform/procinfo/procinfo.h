// What a process can learn of itself and of others: the file it runs from,
// and when a process started (so that a process id written down earlier is
// not mistaken for a later process that reuses it). Linux reads /proc; macOS
// asks the kernel's process table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace quarrix::platform::procinfo {

// The absolute path of the file the running process executes; an error when
// it cannot be found or the file is gone.
base::Result<std::string> ExecutablePath();

// When process pid started, in wall-clock time. Accurate to the system's
// scheduler tick plus any step of the wall clock since the process began,
// so comparisons with file times should allow a second or so. An error
// when no such process exists.
base::Result<std::chrono::system_clock::time_point> StartTime(pid_t pid);

// The two as the update code holds them; tests substitute their own.
using ExecutableFinder = std::function<base::Result<std::string>()>;
using StartTimeReader =
    std::function<base::Result<std::chrono::system_clock::time_point>(pid_t pid)>;

}  // namespace quarrix::platform::procinfo
