// Steps every feature shares: sorted JSON and digests, a device's owner
// and tunnel settings, and private work folders.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/desktop/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

// Answers a pointer into cfg.Connections, good only while cfg lives and that list is unchanged.
// Null means the device has no entry; of entries with the same instance the first counts.
const DeviceConnection* connectionOf(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

}  // namespace

base::JsonValue sortedMembers(base::JsonValue v) {
  if (v.kind() == base::JsonValue::Kind::kArray) {
    for (base::JsonValue& item : v.Items()) item = sortedMembers(std::move(item));
  } else if (v.kind() == base::JsonValue::Kind::kObject) {
    std::map<std::string, base::JsonValue> byKey;
    // Assignment overwrites, so {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Array items keep their
    // order; only their own members are sorted.
    for (base::JsonMember& m : v.Members()) byKey[m.name] = sortedMembers(std::move(m.value));
    std::vector<base::JsonMember> members;
    for (auto& [name, value] : byKey) members.push_back({name, std::move(value)});
    return base::JsonValue::Object(std::move(members));
  }
  return v;
}

std::string hexSha256(std::string_view text) {
  tls::cryptoutil::Digest256 d = tls::cryptoutil::Sha256(base::AsBytes(text));
  return base::HexEncode(d);
}

bool deviceOwnerMode(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* c = connectionOf(cfg, instance);
  // The flag is tested for presence, not for its value, so an entry's explicit false still
  // overrides a true default.
  return c && c->OwnerEnabled ? *c->OwnerEnabled : cfg.Capabilities.OwnerDefault;
}

bool deviceTunnelPermission(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* c = connectionOf(cfg, instance);
  // The capability is stored as a negative, so it is inverted here to answer "may tunnel".
  return c && c->TunnelEnabled ? *c->TunnelEnabled : !cfg.Capabilities.TunnelDisabled;
}

privateWorkFolder::~privateWorkFolder() {
  // Moving from a folder empties its path, so only the object that holds the path last removes the
  // directory.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

base::Result<privateWorkFolder> privateWorkFolder::Make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp needs the six closing X's and overwrites them in place, so tmpl holds the real folder
  // name afterwards.
  std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  return privateWorkFolder(std::move(tmpl));
}

std::string privateWorkFolder::File(std::string_view name) const {
  return base::JoinPath(path_, name);
}

}  // namespace quarrix::desktop
