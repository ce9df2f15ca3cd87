// Steps shared by the outside-AI files and tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/desktop/externalai/externalai.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {

// Outside-AI requests: the path guard of the file operations, the sensitive
// reads that need the owner's approval, and the bounded read of a
// transfer's local copy (never through a link).
base::Status validateExternalAIRequest(const aiauth::Request& request);
bool externalAINeedsApproval(const aiauth::Request& request);
base::Result<base::Bytes> readBoundedExternalFile(std::string_view path, int64_t limit);

}  // namespace quarrix::desktop
