#include "internal/platform/terminal/terminal.h"

namespace quarrix::platform::terminal {

base::Status Open(const base::Context& ctx, const std::string& command, base::Duration) {
  // Terminal waiting on an automation prompt must not hold the page forever.
  auto [limited, cancel] = base::WithTimeout(ctx, kMacRunnerLimit);
  base::Process runner = TRY(base::Process::Start(limited, MacCommand(command)));
  base::Status st = runner.Wait();
  cancel();
  return st;
}

}  // namespace quarrix::platform::terminal
