/*
 * Decides whether an announced release may replace the running one. UpdateAvailable first asks
 * NewerVersion for the order, which parses both versions and compares numbers, then prereleases;
 * only a newer version has its sequence checked. A version or prerelease that cannot be ordered
 * ends in an error and not in a guess.
 */
#include "internal/desktopupdate/version.h"

#include <re2/re2.h>

#include <charconv>
#include <string>

#include "internal/base/format.h"

namespace quarrix::desktopupdate {
namespace {

struct DesktopVersion {
  uint64_t Numbers[3] = {};
  std::string Prerelease;
};

// Callers pass only digits their patterns matched, so overflow past 64 bits is the failure they
// can meet.
base::Result<uint64_t> parseUint(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  return v;
}

base::Result<DesktopVersion> parseVersion(std::string_view text) {
  // A missing prerelease leaves its string empty, which NewerVersion reads as a release.
  static const RE2 re(R"(^v?([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([a-zA-Z0-9.-]+))?$)");
  std::string major, minor, patch;
  DesktopVersion v;
  if (!RE2::FullMatch(text, re, &major, &minor, &patch, &v.Prerelease)) {
    return base::Error("unrecognized desktop version; cannot determine update order");
  }
  v.Numbers[0] = TRY(parseUint(major));
  v.Numbers[1] = TRY(parseUint(minor));
  v.Numbers[2] = TRY(parseUint(patch));
  return v;
}

// The beta number of "beta.N" or "beta.N-suffix"; nothing for any other
// prerelease.
base::Result<std::optional<uint64_t>> betaNumber(const std::string& prerelease) {
  static const RE2 re(R"(^beta\.([0-9]+)(?:-[a-z0-9-]+)?$)");
  std::string number;
  if (!RE2::FullMatch(prerelease, re, &number)) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(parseUint(number)));
}

}  // namespace

base::Result<bool> NewerVersion(std::string_view candidate, std::string_view current) {
  const DesktopVersion a = TRY(parseVersion(candidate));
  const DesktopVersion b = TRY(parseVersion(current));
  for (int i = 0; i < 3; i++) {
    if (a.Numbers[i] != b.Numbers[i]) return a.Numbers[i] > b.Numbers[i];
  }
  // Compared as text first, so two identical prereleases such as "rc.1" give false and not the
  // ordering error below.
  if (a.Prerelease == b.Prerelease) return false;
  // A release follows every prerelease of its numbers.
  if (a.Prerelease.empty()) return true;
  if (b.Prerelease.empty()) return false;
  // Suffixes are dropped: "beta.53-desktop" and "beta.53" both give 53, so neither is newer.
  const auto beta_a = TRY(betaNumber(a.Prerelease));
  const auto beta_b = TRY(betaNumber(b.Prerelease));
  if (!beta_a || !beta_b) return base::Error("unrecognized desktop prerelease order");
  return *beta_a > *beta_b;
}

base::Result<bool> UpdateAvailable(std::string_view current_version, uint64_t current_sequence,
                                   uint64_t min_sequence, const Channel& channel) {
  if (!TRY(NewerVersion(channel.Version, current_version))) return false;
  // With current 102 and minimum 150, sequence 120 is stale and 150 passes.
  if (channel.Sequence >= min_sequence && channel.Sequence > current_sequence) return true;
  return base::Error("newer desktop version has a stale release sequence");
}

}  // namespace quarrix::desktopupdate
