// quarrix shell: the device's shell on this terminal.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::cli {

struct ShellArgs {
  std::string Instance, Config;
  bool Owner = false;
};
// <instance> [--owner] --config <path>.
base::Result<ShellArgs> ParseShellArgs(const std::vector<std::string>& args);

// Runs the shell on the process's own terminal; the remote exit status.
base::Result<int> RunShell(const base::Context& ctx, const ShellArgs& a);

}  // namespace quarrix::cli
