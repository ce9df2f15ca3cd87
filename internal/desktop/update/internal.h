// Steps shared by the update feature's files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::desktop {

inline constexpr std::string_view kUpdateIdle = "idle";
inline constexpr std::string_view kUpdateChecking = "checking";
inline constexpr std::string_view kUpdateAvailable = "available";
inline constexpr std::string_view kUpdateCurrent = "current";
inline constexpr std::string_view kUpdateError = "error";
inline constexpr std::string_view kUpdateDownloading = "downloading";
inline constexpr std::string_view kUpdateReady = "ready";
inline constexpr std::string_view kUpdateWaiting = "waiting";
inline constexpr std::string_view kUpdateInstalling = "installing";

inline constexpr std::string_view kUpdateRecordFile = "state.json";

// What survives restarts (state.json in the update root): the lowest release
// sequence still acceptable, and the job last handed to the helper.
struct updateRecord {
  uint64_t Minimum = 0;
  std::string Job;

  static constexpr auto Fields() {
    return base::FieldList(base::J("minimum", &updateRecord::Minimum),
                           base::J("job", &updateRecord::Job, base::kJSONOmitEmpty));
  }
};

base::Result<std::string> updateRecordPath();

// The record as read leniently (a missing, unreadable or broken file, or a
// member of the wrong type, counts as empty), with its minimum raised to
// the build's own sequence.
updateRecord readUpdateRecord(uint64_t installed_sequence);

// RFC 3339 in local time with its offset ("Z" in UTC), whole seconds.
std::string localRFC3339(base::WallTime t);

}  // namespace quarrix::desktop
