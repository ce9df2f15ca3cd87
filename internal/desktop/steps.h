// Steps shared by the package's files and tests.
#pragma once

#include <string_view>

#include "internal/base/json.h"
#include "internal/desktop/config.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

// Reads config.json over defaults: a missing file answers ErrNotExist.
base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults);
// The file's text over defaults: decoded, normalized and validated.
base::Result<DesktopConfig> parseConfig(std::string_view text, DesktopConfig defaults);
// Notes which lists doc, the JSON the record was decoded from, gave as [].
void noteEmptyLists(DesktopConfig& cfg, const base::JsonValue& doc);
// The in-memory defaults: language "system" and the client's admin paths.
base::Result<DesktopConfig> defaultDesktopConfig();

}  // namespace quarrix::desktop
