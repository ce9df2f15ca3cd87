#include "internal/platform/terminal/terminal.h"

namespace quarrix::platform::terminal {

base::Status Open(const base::Context& ctx, const std::string& command, base::Duration check) {
  // The emulator lives as long as its window: only its start is checked.
  TRY(base::Process::StartDetached(ctx, LinuxCommand(command), check));
  return base::Ok();
}

}  // namespace quarrix::platform::terminal
