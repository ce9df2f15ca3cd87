// The desktop version order and whether an announced release is an update
// this console may take.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktopupdate/feed.h"

namespace quarrix::desktopupdate {

// Whether candidate is newer than current: by major, minor and patch, then
// a release after its prereleases, then beta numbers. Other prerelease
// pairs cannot be ordered and are an error, as is a version that does not
// parse.
base::Result<bool> NewerVersion(std::string_view candidate, std::string_view current);

// True when the announced version is newer and its sequence is fresh (at
// least min_sequence and above current_sequence); false when it is not
// newer; an error when it is newer but its sequence is stale.
base::Result<bool> UpdateAvailable(std::string_view current_version, uint64_t current_sequence,
                                   uint64_t min_sequence, const Channel& channel);

}  // namespace quarrix::desktopupdate
