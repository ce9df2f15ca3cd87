// Hosted installation kits and endpoint packages: nothing the operations
// service delivers is used before it is compared with what this console
// carries (its installer scripts, its release trust root, the metadata it
// asked for and the per-file digests of the endpoint releases it knows).
// Pure functions: they read their arguments and built-in data only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::opsbootstrap {

inline constexpr size_t kMaxKitBytes = 163840;
inline constexpr size_t kMaxPackageBytes = 67108864;

// What the console asked the service for; the kit's invitation record must
// say exactly this.
struct KitRequest {
  std::string ID;
  std::string Subject;
  std::string Platform;  // "linux-amd64", "darwin-arm64", "windows-amd64", ...
  std::string URL;       // the enrolment URL
  std::string RelayURL;
  std::string Route;
  std::string AdminSHA256;
  int64_t ExpiresAt = 0;
  // The console's release trust root, lowercase hexadecimal.
  std::string ReleaseRootSHA256;
};

// Checks the kit against the request and this console's scripts and
// returns the install command for the request's platform.
base::Result<std::string> VerifyAndCommand(base::ByteView kit, const KitRequest& request);

// Checks the endpoint package against the kit's package digest and the
// release file sets built into the console.
base::Status VerifyPackageForKit(base::ByteView kit, base::ByteView package,
                                 std::string_view platform);

// Member path -> lowercase hexadecimal SHA-256, for one platform.
using MemberDigests = std::map<std::string, std::string, std::less<>>;
// Platform name -> its members.
using ReleaseSet = std::map<std::string, MemberDigests, std::less<>>;
// The current release first, then the three before it.
using ReleaseSets = std::array<ReleaseSet, 4>;

// The sets this build carries (all empty when the build pins no release).
const ReleaseSets& BuiltInReleaseSets();

// VerifyPackageForKit against the given sets.
base::Status verifyPackageWithSets(base::ByteView kit, base::ByteView package,
                                   std::string_view platform, const ReleaseSets& sets);

// The package digest the kit's invite.json names.
base::Result<std::string> packageHashFromKit(base::ByteView kit);

// Lowercase hexadecimal SHA-256 of data.
std::string Digest(base::ByteView data);

}  // namespace quarrix::opsbootstrap
