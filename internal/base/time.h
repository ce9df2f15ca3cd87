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

int64_t UnixSeconds(WallTime t);
WallTime FromUnix(int64_t seconds, int64_t nanos = 0);

// "2026-12-16T05:08:44Z" (whole seconds, truncated).
std::string FormatRFC3339(WallTime t);
// Nanoseconds with trailing zeros dropped: "2026-12-16T05:08:44.5Z".
std::string FormatRFC3339Nano(WallTime t);
// Accepts "Z" or a numeric offset and an optional fraction.
Result<WallTime> ParseRFC3339(std::string_view s);

}  // namespace quarrix::base
