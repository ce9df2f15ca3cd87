// Steps of Load shared with the package's tests and fuzz target.
#pragma once

#include <string_view>

#include "internal/adminconfig/adminconfig.h"

namespace quarrix::adminconfig {

// Decodes one JSON value (unknown members ignored, nothing after it) and
// validates it.
base::Result<Config> Parse(std::string_view text);

// The file's rules, in order; the first failure is returned.
base::Status Validate(const Config& cfg);

}  // namespace quarrix::adminconfig
