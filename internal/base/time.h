// Wall-clock helpers: RFC 3339 text in UTC and an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::base {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Where a Part supplies a time function, code takes a NowFunc; tests pass a
// fixed or stepping clock.
using NowFunc = std::function<WallTime()>;
NowFunc SystemNow();

// Whole seconds, rounded toward the past (one nanosecond before the epoch
// is -1).
int64_t UnixSeconds(WallTime t);
// nanos may lie outside 0..999,999,999 and is carried into seconds. WallTime
// counts nanoseconds in 64 bits (about 1678 to 2262); instants beyond that
// saturate to its minimum or maximum, which keeps comparisons right.
WallTime FromUnix(int64_t seconds, int64_t nanos = 0);

// "2026-12-16T05:08:44Z" (whole seconds, truncated).
std::string FormatRFC3339(WallTime t);
// Nanoseconds with trailing zeros dropped: "2026-12-16T05:08:44.5Z".
std::string FormatRFC3339Nano(WallTime t);
// Accepts "Z" or a numeric offset ("+01:00") and an optional fraction of 1 to
// 9 digits; fails for instants that WallTime cannot hold.
Result<WallTime> ParseRFC3339(std::string_view s);

// The same texts for instants as Unix seconds and nanoseconds, which cover
// every year 0000-9999 (stored records keep their times this way).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999,999,999
  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};
std::string FormatRFC3339Unix(int64_t seconds);
Result<UnixTime> ParseRFC3339Unix(std::string_view s);

}  // namespace quarrix::base
