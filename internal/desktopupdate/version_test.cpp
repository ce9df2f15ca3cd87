/*
 * Checks the version order and the update decision with tables, each row giving either a result or
 * the exact error message. The first table pits versions against each other, including malformed
 * ones and numbers at the 64-bit limit. The second keeps the running version and its sequence
 * fixed and varies what is announced.
 */
#include "internal/desktopupdate/version.h"

#include <gtest/gtest.h>

#include "internal/desktopupdate/sequence.h"

namespace quarrix::desktopupdate {
namespace {

// Counts as beta 53, since the suffix is ignored, so betas 52, 53 and 54 in the table fall below,
// level with and above it.
constexpr std::string_view kCurrent = "0.12.50-beta.53-desktop";

TEST(Version, Order) {
  constexpr std::string_view kUnrecognized =
      "unrecognized desktop version; cannot determine update order";
  constexpr std::string_view kPrerelease = "unrecognized desktop prerelease order";
  // 18446744073709551615 is the largest 64-bit value and still compares; one more is an error, in
  // a version number as in a beta number.
  struct {
    std::string_view candidate, current;
    // Read only when error is empty.
    bool newer;
    std::string_view error;  // empty: no error
  } cases[] = {
      {"0.12.51", kCurrent, true, ""},
      {"0.12.50", kCurrent, true, ""},  // a release follows its prereleases
      {kCurrent, "0.12.50", false, ""},
      {"0.12.50-beta.54", kCurrent, true, ""},
      {"0.12.50-beta.53", kCurrent, false, ""},  // equal beta numbers
      {"0.12.50-beta.52-desktop", kCurrent, false, ""},
      {"0.12.50-beta.100", "0.12.50-beta.99", true, ""},  // numbers, not text
      {"0.12.50-rc.1", kCurrent, false, kPrerelease},
      {"0.12.50-beta.54", "0.12.50-rc.1", false, kPrerelease},
      {"0.13.0-rc.1", kCurrent, true, ""},  // the numbers decide first
      {"0.12.49", kCurrent, false, ""},
      {"1.0.0", "0.99.99", true, ""},
      {"0.12.10", "0.12.9", true, ""},
      {"v0.12.51", kCurrent, true, ""},
      {"0.12.51", "v0.12.51", false, ""},
      {kCurrent, kCurrent, false, ""},
      {"0.12.50-rc.1", "0.12.50-rc.1", false, ""},  // identical, whatever the prerelease
      {"0.12", kCurrent, false, kUnrecognized},
      {"0.12.51", "0.12", false, kUnrecognized},
      {"0.12.51+build", kCurrent, false, kUnrecognized},
      {"V0.12.51", kCurrent, false, kUnrecognized},
      {"0.12.51-", kCurrent, false, kUnrecognized},
      {"0.12.51\n", kCurrent, false, kUnrecognized},
      {"18446744073709551616.0.0", kCurrent, false,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"18446744073709551615.0.0", kCurrent, true, ""},
      {"0.12.50-beta.18446744073709551616", kCurrent, false,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = NewerVersion(c.candidate, c.current);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.candidate << " vs " << c.current << ": " << got.error().Message();
      EXPECT_EQ(*got, c.newer) << c.candidate << " vs " << c.current;
    } else {
      ASSERT_FALSE(got) << c.candidate << " vs " << c.current;
      EXPECT_EQ(got.error().Message(), c.error) << c.candidate << " vs " << c.current;
    }
  }
}

// The version is judged before the sequence: an older or equal version gives a plain false however
// high its sequence is, and one that cannot be ordered gives its own error.
TEST(Version, Eligibility) {
  constexpr std::string_view kStale = "newer desktop version has a stale release sequence";
  struct {
    const char* name;
    std::string_view version;
    // The two bounds are varied apart. Sequence 120 is above the running 102 but under a minimum
    // of 150, so it is stale; 102 meets its minimum but does not exceed the running one.
    uint64_t sequence, minimum;
    bool available;
    std::string_view error;
  } cases[] = {
      {"newer with a fresh sequence", "0.12.51", 103, 102, true, ""},
      {"newer with the build's own sequence", "0.12.51", 102, 102, false, kStale},
      {"newer below a raised minimum", "0.12.51", 120, 150, false, kStale},
      {"newer at a raised minimum", "0.12.51", 150, 150, true, ""},
      {"older with a high sequence", "0.12.49", 200, 102, false, ""},
      {"equal with a high sequence", kCurrent, 200, 102, false, ""},
      {"unorderable prerelease", "0.12.50-rc.2", 200, 102, false,
       "unrecognized desktop prerelease order"},
  };
  for (const auto& c : cases) {
    Channel ch{.Version = std::string(c.version), .Sequence = c.sequence};
    auto got = UpdateAvailable(kCurrent, 102, c.minimum, ch);
    if (c.error.empty()) {
      // A result converts to true when it holds a value, even the value false, so the answer
      // itself is compared separately.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.available) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  // A running version that cannot be parsed offers nothing.
  EXPECT_FALSE(UpdateAvailable("dev", 102, 102, Channel{.Version = "9.9.9", .Sequence = 999}));
}

}  // namespace
}  // namespace quarrix::desktopupdate
