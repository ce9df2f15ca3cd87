// Opening a command line in a new window of the system's terminal
// application. macOS asks Terminal through the AppleScript runner; Linux
// starts the Debian alternative x-terminal-emulator. The command always
// travels as one argument, never inside script text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace quarrix::platform::terminal {

// How long the macOS runner may take before it is stopped.
inline constexpr base::Duration kMacRunnerLimit = std::chrono::seconds(120);

// The AppleScript handed to /usr/bin/osascript: 14 lines, tab-indented,
// no line feed after the last.
std::string_view MacScript();

// The runner each system uses for command, as it is started.
base::Command MacCommand(std::string command);
base::Command LinuxCommand(std::string command);

// Runs command in a new terminal window of this system. macOS waits for
// the runner (at most kMacRunnerLimit); Linux starts the emulator detached,
// failing only when it cannot start or ends with an error within check.
base::Status Open(const base::Context& ctx, const std::string& command,
                  base::Duration check = base::kDetachedStartCheck);

// What the App calls; tests substitute their own.
using Launcher = std::function<base::Status(const base::Context&, const std::string&)>;

}  // namespace quarrix::platform::terminal
