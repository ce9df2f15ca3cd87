/*
 * Converts between wall-clock instants, Unix seconds with nanoseconds, and RFC 3339 text, without
 * using the C library's time zone functions. Formatting goes through CivilFromUnix and Format;
 * parsing goes through TimeParser, which validates the fields and calls DaysFromCivil. Seconds are
 * floored and nanoseconds stay between 0 and 999,999,999, also before 1970, so each instant has a
 * single representation. The Unix forms cover wider ranges than WallTime, so conversions into
 * WallTime check for overflow.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <limits>

namespace quarrix::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Floor division, so instants before the epoch fall into the right second
// and day.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Proleptic Gregorian calendar on day counts since 1970-01-01
// (H. Hinnant's civil-date algorithms).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The inverse of DaysFromCivil. 951782400 is day 11016, so z is 730484, era 4 and doe 146096, the
// last day of a 400-year era. That leads to yoe 399, doy 365 and mp 11, hence 29 February; the
// year is 399 + 1600 + 1 = 2000.
Civil CivilFromUnix(int64_t seconds) {
  const int64_t z = FloorDiv(seconds, kSecondsPerDay) + 719468;
  const int64_t secs = FloorMod(seconds, kSecondsPerDay);
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The three corrections take out the leap days so that dividing by 365 is exact. Without the
  // last one, the final day of an era would come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Needs a month from 1 to 12, since it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05" followed by an optional fraction and "Z". Years
// outside 0000-9999 print as many digits as they need, with a leading '-'
// before year 0.
std::string Format(int64_t seconds, int64_t nanos, bool with_fraction) {
  const Civil c = CivilFromUnix(seconds);
  char buf[80];
  // The sign is printed apart from the digits because %04 would count it in the width: year -1
  // becomes "-0001", not "-001".
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02d", c.year < 0 ? "-" : "",
                        static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  // Expects nanos from 0 to 999,999,999. 120,000,000 prints as ".120000000" and is trimmed to
  // ".12"; because nanos is not zero, the trimming stops at a digit before it reaches the point.
  if (with_fraction && nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

WallTime::duration::rep WallNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A small cursor over the text being parsed.
class TimeParser {
 public:
  explicit TimeParser(std::string_view s) : text_(s), rest_(s) {}

  // Reads the text strictly from left to right, then checks ranges. A syntax error in the date or
  // time is therefore reported before an out-of-range field to its left.
  Result<UnixTime> Parse() {
    int64_t year = TRY(Number(4, "year"));
    TRY(Expect('-'));
    int month = static_cast<int>(TRY(Number(2, "month")));
    TRY(Expect('-'));
    int day = static_cast<int>(TRY(Number(2, "day")));
    TRY(Expect('T'));
    int hour = static_cast<int>(TRY(Number(2, "hour")));
    TRY(Expect(':'));
    int minute = static_cast<int>(TRY(Number(2, "minute")));
    TRY(Expect(':'));
    int second = static_cast<int>(TRY(Number(2, "second")));
    if (month < 1 || month > 12) return Fail("month out of range");
    // The month check must come first, because DaysIn uses the month as an index.
    if (day < 1 || day > DaysIn(month, year)) return Fail("day out of range");
    if (hour > 23) return Fail("hour out of range");
    if (minute > 59) return Fail("minute out of range");
    if (second > 59) return Fail("second out of range");

    int32_t nanos = 0;
    if (!rest_.empty() && rest_[0] == '.') {
      size_t digits = 0;
      while (digits + 1 < rest_.size() && IsDigit(rest_[digits + 1])) digits++;
      if (digits == 0) return Fail(Sprintf("cannot parse %q as fraction of a second", rest_));
      if (digits > 9) return Fail("fraction of a second has more than 9 digits");
      // Pads to nine digits: ".5" gives 5 followed by eight zeros, 500,000,000. A tenth digit has
      // been refused above rather than dropped.
      for (size_t k = 0; k < 9; k++) {
        nanos = nanos * 10 + (k < digits ? rest_[k + 1] - '0' : 0);
      }
      rest_.remove_prefix(digits + 1);
    }

    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else if (!rest_.empty() && (rest_[0] == '+' || rest_[0] == '-')) {
      const int sign = rest_[0] == '-' ? -1 : 1;
      rest_.remove_prefix(1);
      int64_t oh = TRY(Number(2, "time zone offset"));
      TRY(Expect(':'));
      int64_t om = TRY(Number(2, "time zone offset"));
      if (oh > 23) return Fail("time zone offset hour out of range");
      if (om > 59) return Fail("time zone offset minute out of range");
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return Fail(Sprintf("cannot parse %q as time zone", rest_));
    }
    if (!rest_.empty()) return Fail(Sprintf("extra text: %q", rest_));

    const int64_t days = DaysFromCivil(year, month, day);
    // The offset is subtracted to reach UTC: 00:31:30+01:00 is 23:31:30Z on the day before. The
    // fraction is left alone, since it counts forward from the second even before 1970.
    const int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    return UnixTime{seconds, nanos};
  }

  Error Fail(std::string_view reason) const {
    return Errorf("parsing time %q as RFC 3339: %s", text_, reason);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly `width` digits, with no sign or spaces, so the value is never negative. On
  // failure rest_ is not advanced and the message shows the text from the start of the field.
  Result<int64_t> Number(size_t width, std::string_view what) {
    if (rest_.size() < width) return Fail(Sprintf("cannot parse %q as %s", rest_, what));
    int64_t v = 0;
    for (size_t k = 0; k < width; k++) {
      if (!IsDigit(rest_[k])) return Fail(Sprintf("cannot parse %q as %s", rest_, what));
      v = v * 10 + (rest_[k] - '0');
    }
    rest_.remove_prefix(width);
    return v;
  }

  Status Expect(char c) {
    if (rest_.empty() || rest_[0] != c) {
      return Fail(Sprintf("cannot parse %q as %q", rest_, std::string_view(&c, 1)));
    }
    rest_.remove_prefix(1);
    return Ok();
  }

  // Both views point into the caller's text, which must outlive the parser. text_ stays whole for
  // error messages while rest_ shrinks.
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

NowFunc SystemNow() {
  return [] { return WallClock::now(); };
}

int64_t UnixSeconds(WallTime t) {
  // A duration_cast would round toward zero and turn one nanosecond before the epoch into 0
  // instead of -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime FromUnix(int64_t seconds, int64_t nanos) {
  // Carry whole seconds out of nanos first; then seconds alone decides the
  // direction of any overflow.
  const int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  nanos = FloorMod(nanos, kNanosPerSecond);
  int64_t total;
  if (__builtin_add_overflow(seconds, carry, &seconds)) {
    // The sign must come from carry, because the overflowing addition has already stored a wrapped
    // value in seconds.
    return carry < 0 ? WallTime::min() : WallTime::max();
  }
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return seconds < 0 ? WallTime::min() : WallTime::max();
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(total)));
}

std::string FormatRFC3339(WallTime t) { return Format(UnixSeconds(t), 0, false); }

std::string FormatRFC3339Nano(WallTime t) {
  const int64_t ns = WallNanos(t);
  return Format(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond), true);
}

std::string FormatRFC3339Unix(int64_t seconds) { return Format(seconds, 0, false); }

Result<UnixTime> ParseRFC3339Unix(std::string_view s) { return TimeParser(s).Parse(); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  TimeParser parser(s);
  const UnixTime u = TRY(parser.Parse());
  int64_t total;
  // Checked here because FromUnix would silently saturate, and a parsed time must not change into
  // another instant.
  if (__builtin_mul_overflow(u.seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, int64_t{u.nanos}, &total)) {
    return parser.Fail("time out of range");
  }
  return FromUnix(0, total);
}

}  // namespace quarrix::base
