/*
 * Derives, checks and changes the SSH names of devices. A device's names come from its stored
 * record or, without one, from a default computed from its subject and instance, and both go
 * through the same checks. A change edits a copy of one device's names, puts it into a copy of the
 * whole configuration and returns that only if the whole copy passes; a rename to the current name
 * returns before this step. A name thus stays reserved for one device, whether current, historical
 * or retired.
 */
#include <algorithm>
#include <map>
#include <set>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::adminconfig {
namespace {

constexpr size_t kMaxSSHName = 48;
// Bytes of the subject's part, hyphens included. With prefix and digest a default name has at most
// 45 bytes, so raising this by more than 3 would break the length rule.
constexpr size_t kMaxSlug = 24;
constexpr size_t kMaxRecordInstance = 256;

base::Error NameRuleError() {
  return base::Error(
      "SSH name must start with a lowercase letter and contain at most 48 letters, digits, "
      "hyphens or underscores");
}

// The lowercase ASCII form of the UTF-8 sequence at s[i], or 0 for anything
// else; advances i past it. Besides A-Z only two code points lower to ASCII:
// U+0130 to "i" and U+212A (Kelvin sign) to "k".
char NextLoweredASCII(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    i++;
    if (b >= 'A' && b <= 'Z') return static_cast<char>(b - 'A' + 'a');
    return static_cast<char>(b);
  }
  // substr shortens its result at the end of the input, so a truncated sequence simply fails to
  // match.
  if (s.substr(i, 2) == "\xC4\xB0") {
    i += 2;
    return 'i';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  // One non-ASCII character: a lead byte with its continuation bytes, or a
  // single invalid byte.
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // The lead byte gives only an upper bound. In "\xFF\xFE" the second byte is no continuation
  // byte, so each of the two is passed on its own.
  size_t n = 1;
  while (n < len && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) n++;
  i += n;
  return 0;
}

// One device's names against the rule, the limits and the names other
// devices already hold (owners maps name to instance).
base::Status CheckDevice(std::map<std::string, std::string>& owners, const std::string& instance,
                         const SSHNames& names) {
  if (instance.empty() || instance.size() > kMaxRecordInstance ||
      names.History.size() > kMaxSSHHistory || names.Deleted.size() > kMaxSSHDeleted) {
    return base::Error("SSH name history limit exceeded");
  }
  std::vector<std::string_view> all;
  all.insert(all.end(), names.History.begin(), names.History.end());
  all.insert(all.end(), names.Deleted.begin(), names.Deleted.end());
  if (!names.Current.empty()) all.push_back(names.Current);
  std::set<std::string_view> own;
  for (std::string_view name : all) {
    if (!ValidSSHName(name)) return NameRuleError();
    // Repeats within one device have the same instance, so the owner test below would let them
    // through.
    if (!own.insert(name).second) return base::Error("duplicate SSH name in device history");
    auto [it, fresh] = owners.try_emplace(std::string(name), instance);
    if (!fresh && it->second != instance) {
      return base::Errorf("SSH name %q is already reserved for another device", name);
    }
  }
  return base::Ok();
}

void EraseAll(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& s) { return s == name; });
}

const DeviceConnection* FindConnection(const Config& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

// The stored copy of cfg with the device's record replaced, validated whole.
base::Result<Config> WithNames(const Config& cfg, const std::string& instance, SSHNames names) {
  Config out = cfg;
  // Adds a record if the device had none, which can push the count over the limit checked next.
  out.NativeSSHAliases[instance] = std::move(names);
  TRY(out.ValidateSSHAliases());
  return out;
}

}  // namespace

bool ValidSSHName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSSHName) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Runs of other characters become one hyphen: "Web Server 01" gives "web-server-01". The digest of
// the instance tells devices with equal subjects apart. Devices without a record have this name
// without it being stored, so a change to the formula renames them.
std::string DefaultSSHAlias(std::string_view subject, std::string_view instance) {
  std::string slug;
  for (size_t i = 0; i < subject.size() && slug.size() < kMaxSlug;) {
    char c = NextLoweredASCII(subject, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  size_t b = slug.find_first_not_of('-');
  // The loop never starts a slug with a hyphen, so in effect this drops one at the end.
  slug = b == std::string::npos ? "" : slug.substr(b, slug.find_last_not_of('-') - b + 1);
  if (slug.empty()) slug = "host";
  auto digest = tls::cryptoutil::Sha256(base::AsBytes(instance));
  return "quarrix-" + slug + "-" + base::HexEncode(base::ByteView(digest.data(), 6));
}

// A stored record wins even if its current name is empty; the default is not filled in.
SSHNames Config::SSHNamesFor(const DeviceConnection& conn) const {
  if (auto it = NativeSSHAliases.find(conn.Instance); it != NativeSSHAliases.end()) {
    return it->second;
  }
  return SSHNames{.Current = DefaultSSHAlias(conn.Subject, conn.Instance)};
}

base::Status Config::ValidateSSHAliases() const {
  if (NativeSSHAliases.size() > kMaxSSHNameRecords) {
    return base::Error("too many SSH name records");
  }
  std::map<std::string, std::string> owners;
  std::set<std::string_view> handled;
  for (const DeviceConnection& c : Connections) {
    // Only the first connection of an instance counts, the same one FindConnection returns.
    if (!handled.insert(c.Instance).second) continue;
    TRY(CheckDevice(owners, c.Instance, SSHNamesFor(c)));
  }
  // Records of devices without a connection still reserve their names.
  for (const auto& [instance, names] : NativeSSHAliases) {
    if (handled.contains(instance)) continue;
    TRY(CheckDevice(owners, instance, names));
  }
  return base::Ok();
}

base::Result<Config> Config::RenameSSH(std::string_view instance, std::string_view name) const {
  const DeviceConnection* conn = FindConnection(*this, instance);
  if (conn == nullptr) return base::Error("device has no connection profile");
  SSHNames names = SSHNamesFor(*conn);
  const std::string_view wanted = base::TrimSpace(name);
  if (!ValidSSHName(wanted)) return NameRuleError();
  // Returns before validation, and stores no record for a device still at its default name.
  if (wanted == names.Current) return *this;
  // A device may take back its own old name, which must then leave both lists or count as a
  // duplicate. With current "a-now" and history "a-old", a rename to "a-old" leaves "a-now" as the
  // history.
  EraseAll(names.History, wanted);
  EraseAll(names.Deleted, wanted);
  if (!names.Current.empty()) names.History.push_back(names.Current);
  names.Current = std::string(wanted);
  return WithNames(*this, conn->Instance, std::move(names));
}

base::Result<Config> Config::RemoveHistoricalSSH(std::string_view instance,
                                                 std::string_view name) const {
  const DeviceConnection* conn = FindConnection(*this, instance);
  if (conn == nullptr) return base::Error("device has no connection profile");
  SSHNames names = SSHNamesFor(*conn);
  if (name == names.Current ||
      std::find(names.History.begin(), names.History.end(), name) == names.History.end()) {
    return base::Error("only an existing historical SSH name can be removed");
  }
  EraseAll(names.History, name);
  // The name leaves the history but stays reserved, and now counts towards the limit on retired
  // names.
  names.Deleted.emplace_back(name);
  return WithNames(*this, conn->Instance, std::move(names));
}

}  // namespace quarrix::adminconfig
