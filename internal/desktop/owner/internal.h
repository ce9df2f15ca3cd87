// Steps shared by owner access's files and tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/desktop/owner/owner.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {

// Native SSH access: the command-line program's path for a home, one POSIX
// shell word, and the copyable port-forward command with its checks.
std::string desktopCLIPathIn(std::string_view home);
base::Result<std::string> ownerSSHForwardSpec(std::string_view local, std::string_view remote);
base::Result<std::string> ownerSSHForwardCommand(std::string_view config_path,
                                                 std::string_view name, std::string_view local,
                                                 std::string_view remote);

}  // namespace quarrix::desktop
