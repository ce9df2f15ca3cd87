// The commands that the managed SSH configuration runs as ProxyCommand.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::cli {

struct ProxyArgs {
  std::string Instance, Config, Binding, Alias;
};
// <instance> --config <path> --binding <hex> --ssh-alias <name>, each once.
base::Result<ProxyArgs> ParseProxyArgs(const std::vector<std::string>& args);

// The binding recomputed from the same files must be the one the name was
// rendered with, and the name must be the device's current or an earlier
// one.
base::Status CheckProxy(const ProxyArgs& p);

// CheckProxy, then carries in and out through one forward to the device's
// SSH service until either side ends.
base::Status RunProxy(const base::Context& ctx, const ProxyArgs& p, int in, int out);

// The line a removed name prints.
std::string NameRemovedMessage(std::string_view name);

}  // namespace quarrix::cli
