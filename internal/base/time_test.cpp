/*
 * Tests formatting, parsing and conversion of times against fixed vectors, with most weight on the
 * edges: instants before the epoch, leap days, the limits of WallTime and the first and last
 * four-digit years. Tables drive the format and parse cases, and each failure prints the input
 * that caused it. A round trip then checks that formatter and parser agree with each other as well
 * as with the vectors.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quarrix::base {
namespace {

// Runs each instant through FromUnix and both formatters, so the rows also test the carry: 0
// seconds with 1,500,000,000 nanos must print as second 1 with ".5".
TEST(TimeTest, FormatVectors) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    // The nano text differs from the whole text only by its fraction, and equals it when the
    // fraction is zero.
    const char* whole;
    const char* nano;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1234567890, 0, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30Z"},
      {1234567890, 500'000'000, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.5Z"},
      {1234567890, 120'000'000, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.12Z"},
      {1234567890, 100, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.0000001Z"},
      {1234567890, 999'999'999, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      // Before the epoch whole seconds still truncate toward the past.
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {0, -1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {-86401, 0, "1969-12-30T23:59:59Z", "1969-12-30T23:59:59Z"},
      {0, 1'500'000'000, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.5Z"},
  };
  for (const auto& c : cases) {
    WallTime t = FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(FormatRFC3339(t), c.whole) << c.seconds << " " << c.nanos;
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano) << c.seconds << " " << c.nanos;
  }
}

// The middle case, -5 seconds plus 999,999,999 nanos, lies just before -4 and must still give -5;
// rounding toward zero would give -4.
TEST(TimeTest, UnixSecondsFloors) {
  EXPECT_EQ(UnixSeconds(FromUnix(0, -1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnix(-5, 999'999'999)), -5);
  EXPECT_EQ(UnixSeconds(FromUnix(1234567890, 999'999'999)), 1234567890);
}

TEST(TimeTest, FromUnixSaturatesBeyondWallTime) {
  // These two fit in 64-bit seconds but overflow when multiplied into nanoseconds, so the sign of
  // seconds picks the limit.
  EXPECT_EQ(FromUnix(253402300799), WallTime::max());  // 9999-12-31T23:59:59Z
  EXPECT_EQ(FromUnix(-62135596800), WallTime::min());  // 0001-01-01T00:00:00Z
  // Here the carry out of nanos, 9,223,372,036, already overflows the addition to seconds. This
  // covers the earlier branch, where the sign of the carry decides.
  EXPECT_EQ(FromUnix(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()),
            WallTime::max());
  EXPECT_EQ(FromUnix(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()),
            WallTime::min());
  // The edges themselves still fit.
  EXPECT_EQ(FormatRFC3339(FromUnix(9223372036)), "2262-04-11T23:47:16Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(-9223372036)), "1677-09-21T00:12:44Z");
}

// Works on plain seconds and never builds a WallTime, so years far outside its range print
// correctly.
TEST(TimeTest, FormatUnixCoversAllFourDigitYears) {
  EXPECT_EQ(FormatRFC3339Unix(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Unix(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Unix(253402300799), "9999-12-31T23:59:59Z");
  // One second past the last four-digit year: the width of four is a minimum, so the year grows to
  // five digits.
  EXPECT_EQ(FormatRFC3339Unix(253402300800), "10000-01-01T00:00:00Z");
  // One second before year 0: the sign comes in front of four padded digits.
  EXPECT_EQ(FormatRFC3339Unix(-62167219201), "-0001-12-31T23:59:59Z");
}

// The first four rows name one instant with different offsets. For 18:01:30-05:30 the offset is
// -19,800 seconds, and subtracting it moves the time forward to 23:31:30Z.
TEST(TimeTest, ParseAccepts) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"2009-02-13T23:31:30Z", 1234567890, 0},
      {"2009-02-14T00:31:30+01:00", 1234567890, 0},
      {"2009-02-13T18:01:30-05:30", 1234567890, 0},
      {"2009-02-13T23:31:30+00:00", 1234567890, 0},
      {"2009-02-13T23:31:30.5Z", 1234567890, 500'000'000},
      {"2009-02-13T23:31:30.000000001Z", 1234567890, 1},
      {"2009-02-13T23:31:30.123456789-00:00", 1234567890, 123'456'789},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0},
  };
  for (const auto& c : cases) {
    auto u = ParseRFC3339Unix(c.text);
    // Stops the test before *u is read, since dereferencing a result that holds an error would be
    // invalid.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(*u, (UnixTime{c.seconds, c.nanos})) << c.text;
  }

  // The WallTime parser must reach the same instant as a negative nanosecond count: second -1 plus
  // 999,999,999 nanos is -1 nanosecond.
  auto t = ParseRFC3339("1969-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, FromUnix(0, -1));
}

// Each reason quotes the text left at the failing field, so the rows also fix how far the parser
// has read. In "+0100" the hour 01 is taken first, which leaves "00" where a colon is due.
TEST(TimeTest, ParseRefuses) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", R"(cannot parse "" as year)"},
      {"209-02-13T23:31:30Z", R"(cannot parse "209-02-13T23:31:30Z" as year)"},
      {"2009-2-13T23:31:30Z", R"(cannot parse "2-13T23:31:30Z" as month)"},
      {"2009-13-01T00:00:00Z", "month out of range"},
      {"2009-00-01T00:00:00Z", "month out of range"},
      {"2001-02-29T00:00:00Z", "day out of range"},
      {"2009-04-31T00:00:00Z", "day out of range"},
      {"2009-02-13 23:31:30Z", R"(cannot parse " 23:31:30Z" as "T")"},
      {"2009-02-13t23:31:30Z", R"(cannot parse "t23:31:30Z" as "T")"},
      {"2009-02-13T24:00:00Z", "hour out of range"},
      {"2009-02-13T23:60:00Z", "minute out of range"},
      {"2009-02-13T23:59:60Z", "second out of range"},
      {"2009-02-13T23:31:30", R"(cannot parse "" as time zone)"},
      {"2009-02-13T23:31:30z", R"(cannot parse "z" as time zone)"},
      {"2009-02-13T23:31:30,5Z", R"(cannot parse ",5Z" as time zone)"},
      {"2009-02-13T23:31:30.Z", R"(cannot parse ".Z" as fraction of a second)"},
      {"2009-02-13T23:31:30.1234567890Z", "fraction of a second has more than 9 digits"},
      {"2009-02-13T23:31:30+0100", R"(cannot parse "00" as ":")"},
      {"2009-02-13T23:31:30+1:00", R"(cannot parse "1:00" as time zone offset)"},
      {"2009-02-13T23:31:30+24:00", "time zone offset hour out of range"},
      {"2009-02-13T23:31:30+01:60", "time zone offset minute out of range"},
      {"2009-02-13T23:31:30Zjunk", R"(extra text: "junk")"},
      {"2009-02-13T23:31:30+01:00Z", R"(extra text: "Z")"},
  };
  for (const auto& c : cases) {
    auto u = ParseRFC3339Unix(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    // Compares the full message, so the quoted input and the prefix are part of what callers can
    // expect.
    EXPECT_EQ(u.error().Message(),
              "parsing time " + Quote(c.text) + " as RFC 3339: " + std::string(c.reason));
  }

  // Valid text beyond what WallTime holds.
  auto far = ParseRFC3339("9999-12-31T23:59:59Z");
  // The date itself is valid and ParseRFC3339Unix accepts it; only the conversion to 64-bit
  // nanoseconds fails.
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().Message(),
            R"(parsing time "9999-12-31T23:59:59Z" as RFC 3339: time out of range)");
}

// The values include fractions with leading zeros, such as -1 second plus 1 nano, printed as
// 59.000000001, and seconds close to both WallTime limits.
TEST(TimeTest, RoundTrip) {
  const WallTime times[] = {
      FromUnix(0),
      FromUnix(1234567890, 123456789),
      FromUnix(-1, 1),
      FromUnix(951782400),
      FromUnix(9223372036),
      FromUnix(-9223372036, 1),
      FromUnix(4102444800, 10),
  };
  for (WallTime t : times) {
    std::string text = FormatRFC3339Nano(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    EXPECT_EQ(*back, t) << text;
    // The whole-second text loses the fraction, so only the floored seconds can be compared, not
    // the instants.
    auto whole = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(UnixSeconds(*whole), UnixSeconds(t)) << text;
  }
  // Uses the Unix functions because the first and last of these values do not fit in WallTime.
  for (int64_t s : {int64_t{-62167219200}, int64_t{-1}, int64_t{253402300799}}) {
    auto u = ParseRFC3339Unix(FormatRFC3339Unix(s));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->seconds, s);
  }
}

// Brackets the call between two direct readings, which holds as long as the system clock is not
// set back during the test.
TEST(TimeTest, SystemNowIsTheWallClock) {
  WallTime before = WallClock::now();
  WallTime now = SystemNow()();
  EXPECT_LE(before, now);
  EXPECT_LE(now, WallClock::now());
}

}  // namespace
}  // namespace quarrix::base
