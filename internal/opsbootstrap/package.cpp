/*
 * Accepts an endpoint package only if its digest is the one named in the kit and its members are
 * exactly those of a pinned release. ParseReleaseSets turns the built-in JSON into four sets,
 * BuiltInReleaseSets keeps them for the life of the process, and verifyPackageWithSets tries the
 * current set before the earlier ones. Each try reads the archive from the start in
 * verifyPackageArchive.
 */
#include <set>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/opsbootstrap/internal.h"
#include "internal/opsbootstrap/kit.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::opsbootstrap {
namespace {

// Twice the largest member, and handed to the tar reader as its stream limit.
constexpr size_t kPackageStreamLimit = 134217728;
constexpr int64_t kMaxPackageMember = 67108864;

// Capitals are refused because digests are later compared as text, where they would not match.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<ReleaseSets> ParseReleaseSets(std::string_view json) {
  auto doc = TRY(base::ParseJSON(json));
  if (doc.kind() != base::JsonValue::Kind::kArray || doc.Items().size() != 4)
    return base::Error("release file sets: want an array of four sets");
  ReleaseSets sets;
  for (size_t i = 0; i < 4; i++) {
    const base::JsonValue& set = doc.Items()[i];
    if (set.kind() != base::JsonValue::Kind::kObject)
      return base::Error("release file sets: a set is not an object");
    for (const auto& [platform, members] : set.Members()) {
      if (members.kind() != base::JsonValue::Kind::kObject || members.Members().empty())
        return base::Errorf("release file sets: %s has no members", platform);
      // The entry is created only once members is known to be non-empty. An empty set would accept
      // an archive without members, since nothing would count as missing.
      MemberDigests& digests = sets[i][platform];
      for (const auto& [path, hash] : members.Members()) {
        if (hash.kind() != base::JsonValue::Kind::kString || !lowerHex64(hash.Text()))
          return base::Errorf("release file sets: %s %s: not a lowercase SHA-256", platform, path);
        digests.emplace(path, hash.Text());
      }
    }
  }
  return sets;
}

const ReleaseSets& BuiltInReleaseSets() {
  // Checked when the build is configured; a document that still fails here
  // pins nothing, so every package is refused.
  static const ReleaseSets sets = [] {
    auto parsed = ParseReleaseSets(BuiltInReleaseSetsJSON());
    return parsed ? std::move(*parsed) : ReleaseSets{};
  }();
  return sets;
}

base::Status verifyPackageArchive(base::ByteView package, const MemberDigests& members) {
  TarReader tar(package, kPackageStreamLimit);
  std::set<std::string, std::less<>> seen;
  std::vector<uint8_t> buf(256 * 1024);
  while (true) {
    auto next = tar.Next();
    if (!next) return next.error();
    if (!*next) break;
    const TarMember& m = **next;
    auto want = members.find(m.name);
    // The lookup result is tested first, and want is used only after that. The mask 07022 covers
    // the set-id and sticky bits and write permission for group and others: 0755 passes, 0775
    // leaves 020 and fails.
    if (want == members.end() || seen.contains(m.name) || !m.regular || (m.perm & 07022) != 0 ||
        m.size < 0 || m.size > kMaxPackageMember)
      return base::Error("unsafe or unknown endpoint package member");
    seen.insert(m.name);
    tls::cryptoutil::Sha256Hasher hasher;
    int64_t total = 0;
    bool ok = true;
    while (true) {
      auto n = tar.Read(base::MutableByteView(buf.data(), buf.size()));
      // A read error shares the message for differing content, as does a member that ends short of
      // its declared size.
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      hasher.Update(base::ByteView(buf.data(), *n));
    }
    const auto d = hasher.Final();
    if (!ok || total != m.size ||
        base::HexEncode(base::ByteView(d.data(), d.size())) != want->second)
      return base::Error(
          "endpoint package differs from the independently trusted release file set; update the "
          "controller before using another release");
  }
  // Names in seen are all in members and none repeats, so comparing the two counts is enough to
  // find a missing one.
  if (seen.size() < members.size()) return base::Error("incomplete endpoint package");
  return base::Ok();
}

base::Status verifyPackageWithSets(base::ByteView kit, base::ByteView package,
                                   std::string_view platform, const ReleaseSets& sets) {
  if (package.size() > kMaxPackageBytes) return base::Error("endpoint package exceeds limit");
  auto hash = packageHashFromKit(kit);
  if (!hash || *hash != Digest(package))
    return base::Error("endpoint package differs from the invitation digest");
  // The current release must know the platform; an earlier set that does is not consulted
  // otherwise.
  auto current = sets[0].find(platform);
  if (current == sets[0].end())
    return base::Error("platform package is not pinned by this controller release");
  base::Status first = verifyPackageArchive(package, current->second);
  if (first) return first;
  // Failures against earlier sets are dropped, so the caller gets the error from the current
  // release.
  for (size_t i = 1; i < sets.size(); i++) {
    auto earlier = sets[i].find(platform);
    if (earlier != sets[i].end() && verifyPackageArchive(package, earlier->second))
      return base::Ok();
  }
  return first;
}

base::Status VerifyPackageForKit(base::ByteView kit, base::ByteView package,
                                 std::string_view platform) {
  return verifyPackageWithSets(kit, package, platform, BuiltInReleaseSets());
}

}  // namespace quarrix::opsbootstrap
