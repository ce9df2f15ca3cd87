// Owner SSH command execution: one command on a device run as its owner
// account by the system's ssh over a device-client tunnel to the device's
// own SSH service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarrix::ownerssh {

// A device's owner settings as the caller resolved them.
struct ForwardOptions {
  bool Enabled = false;
  std::string HostAlias;  // the device's host key alias in known_hosts
  std::string User;       // the owner SSH user
  // Re-checks that the settings that allowed the owner access still hold.
  std::function<base::Status()> Guard;
};

// The typed detail of an error after which the command may have run:
// As<ExecutionError>(err). The error's text and cause are its cause's.
struct ExecutionError {
  bool MayHaveRun = true;
};
base::Error MakeExecutionError(const base::Error& cause);

// The audit request identifier carried by a context; empty when none.
base::Context WithAuditRequestID(const base::Context& ctx, std::string id);
std::string AuditRequestID(const base::Context& ctx);

// What ssh sends for one argv: the remote command line and the standard
// input that goes with it.
struct RemoteCommand {
  std::string Line;
  std::string Input;
};
// For a POSIX login shell, "exec" and the quoted values, without input. For
// Windows, a fixed PowerShell line that runs its standard input, which holds
// a wrapper that starts the program directly with the values as its
// arguments; a PowerShell -Command script is written to the started
// program's standard input, so that no script is ever on a command line.
base::Result<RemoteCommand> RemoteArgv(std::vector<std::string> argv, bool windows);

struct ExecOutcome {
  int ExitCode = 0;
  base::Status Err;
};
// Runs argv on the device; without an error, ExitCode is the command's
// result. An ExecutionError means the outcome is unknown; any other error
// means nothing reached the device's SSH service.
ExecOutcome Execute(const base::Context& ctx, const admincore::Client& client,
                    const ForwardOptions& opts, bool windows, const std::vector<std::string>& argv,
                    base::Writer* stdout_writer, base::Writer* stderr_writer);

}  // namespace quarrix::ownerssh
