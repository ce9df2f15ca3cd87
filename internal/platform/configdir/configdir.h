// Where the user's configuration lives on this platform.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarrix::platform::configdir {

// Linux: $XDG_CONFIG_HOME, else ~/.config. macOS: ~/Library/Application Support.
base::Result<std::string> UserConfigDir();

}  // namespace quarrix::platform::configdir
