// The one bounded read of a private file that the console stored itself
// (invitations, hosted checkpoints, the account file, fleet task
// checkpoints). Its refusals speak of an installation invitation whatever
// the file, so every caller shows the same words.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::desktop {

// A regular file without group or other bits and at most limit bytes; the
// file opened must be the one looked at, and no more than limit bytes are
// ever read.
base::Result<base::Bytes> readPrivateInvitationFile(std::string_view path, size_t limit);

}  // namespace quarrix::desktop
