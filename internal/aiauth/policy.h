// The policy file that tells the local command-line program whether outside
// AI tools are served: ai-policy.json in the real account's configuration
// folder, whose home comes from the account database, not the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::aiauth {

// The console's default configuration file: the user configuration folder
// joined with quarrix/desktop/config.json.
base::Result<std::string> DefaultConfigPath();

// Writes {"ai_authorization": {enabled, default_hours}} (0 hours written as 3)
// beside the first path of policyConfigPaths.
base::Status SaveConsolePolicy(bool enabled, int64_t default_hours);

// The path list SaveConsolePolicy writes by; tests replace it.
extern std::function<base::Result<std::vector<std::string>>()> policyConfigPaths;

}  // namespace quarrix::aiauth
