// The update kit's download into a job directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktopupdate/feed.h"
#include "internal/desktopupdate/fetch.h"

namespace quarrix::desktopupdate {

// The kit streams to disk through this much at a time.
inline constexpr size_t kDownloadChunk = size_t{1} << 20;

// Told the bytes received so far and the kit's signed size after each read.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Downloads the announced kit into job as "kit.zip": it arrives in
// "kit.zip.part" (created new), never more than kit_size bytes are stored,
// and it takes its final name only with the signed size and digest.
base::Status Download(const base::Context& ctx, const std::string& job,
                      const ProgressFunc& progress, const Channel& channel,
                      const HTTPClient& client = {});

}  // namespace quarrix::desktopupdate
