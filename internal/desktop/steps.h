// Steps shared by the package's files and tests.
#pragma once

#include <string_view>

#include "internal/desktop/config.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

// Reads config.json over defaults: a missing file answers ErrNotExist.
base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults);
// Empty raw objects become absent members.
void normalizeRaw(DesktopConfig& cfg);
// The in-memory defaults: language "system" and the client's admin paths.
base::Result<DesktopConfig> defaultDesktopConfig();

}  // namespace quarrix::desktop
