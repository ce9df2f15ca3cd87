// Steps the spine and every feature share, and their tests.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/desktop/config.h"
#include "internal/desktop/options.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

// Reads config.json over defaults: a missing file answers ErrNotExist.
base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults);
// The file's text over defaults: decoded, normalized and validated.
base::Result<DesktopConfig> parseConfig(std::string_view text, DesktopConfig defaults);
// Notes which lists doc, the JSON the record was decoded from, gave as [].
void noteEmptyLists(DesktopConfig& cfg, const base::JsonValue& doc);
// The in-memory defaults: language "system" and the client's admin paths.
base::Result<DesktopConfig> defaultDesktopConfig();

// A device's owner mode and tunnel permission: its connection entry's flag
// when it carries one, else the capability default.
bool deviceOwnerMode(const DesktopConfig& cfg, std::string_view instance);
bool deviceTunnelPermission(const DesktopConfig& cfg, std::string_view instance);

// v with members sorted by key at every level; of repeated keys the last
// stands.
base::JsonValue sortedMembers(base::JsonValue v);
// 64 lowercase hexadecimal digits of SHA-256 over text.
std::string hexSha256(std::string_view text);

// A folder of the user's temporary directory that only this user can enter,
// named prefix + a random part, removed whole when it goes. Work files inside
// it have fixed names no other local user can take first.
class privateWorkFolder {
 public:
  static base::Result<privateWorkFolder> Make(std::string_view prefix);
  privateWorkFolder(privateWorkFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  privateWorkFolder& operator=(privateWorkFolder&&) = delete;
  ~privateWorkFolder();
  std::string File(std::string_view name) const;
  const std::string& Path() const { return path_; }

 private:
  explicit privateWorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace quarrix::desktop
