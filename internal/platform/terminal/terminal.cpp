/*
 * Builds the command that opens a terminal on each system without starting anything; Open passes
 * the result to the process layer.
 */
#include "internal/platform/terminal/terminal.h"

namespace quarrix::platform::terminal {

std::string_view MacScript() {
  // wasRunning is read before activate, which itself starts Terminal; a window opened by that
  // start is reused instead of left empty.
  static constexpr std::string_view kScript =
      "on run argv\n"
      "\tset shellCommand to item 1 of argv\n"
      "\tset wasRunning to application \"Terminal\" is running\n"
      "\ttell application \"Terminal\"\n"
      "\t\tactivate\n"
      "\t\tif wasRunning then\n"
      "\t\t\tdo script shellCommand\n"
      "\t\telse if (count of windows) > 0 then\n"
      "\t\t\tdo script shellCommand in front window\n"
      "\t\telse\n"
      "\t\t\tdo script shellCommand\n"
      "\t\tend if\n"
      "\tend tell\n"
      "end run";
  return kScript;
}

base::Command MacCommand(std::string command) {
  return base::Command{.Path = "/usr/bin/osascript",
                       .Args = {"-e", std::string(MacScript()), std::move(command)}};
}

// sh -c takes the command as one string, so it is parsed by a shell once.
base::Command LinuxCommand(std::string command) {
  return base::Command{.Path = "x-terminal-emulator",
                       .Args = {"-e", "/bin/sh", "-c", std::move(command)}};
}

}  // namespace quarrix::platform::terminal
