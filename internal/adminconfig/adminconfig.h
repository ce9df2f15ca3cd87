// A strict, read-only view of the desktop's config.json for code that needs
// the devices' connection settings without the desktop application: loading
// and checking the file, resolving a device selector to the device client's
// configuration, the owner-account and capability rules, and the SSH names
// of devices with their two changes (rename and retire). The device
// connection record, its limits and value rules, the file's path and the
// mapping to the client's configuration are defined here once; the desktop's
// full record and its writer use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/config.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::adminconfig {

inline constexpr size_t kMaxFileSize = 65536;
inline constexpr size_t kMaxConnections = 128;
inline constexpr int64_t kMaxIdleMinutes = 120;
inline constexpr size_t kMaxIdentity = 256;  // subject, instance
inline constexpr size_t kMaxRoute = 256;
inline constexpr size_t kMaxPath = 4096;  // token and CA files
inline constexpr size_t kMaxServerName = 253;
inline constexpr size_t kMaxSSHNameRecords = 256;
inline constexpr size_t kMaxSSHHistory = 16;
inline constexpr size_t kMaxSSHDeleted = 32;

// Fleet-wide capability defaults.
struct CapabilitySettings {
  bool OwnerDefault = false;
  std::optional<bool> VibecodingOwner;  // absent means true
  bool TunnelDisabled = false;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(
        J("owner_default", &CapabilitySettings::OwnerDefault, kJSONOmitEmpty),
        J("vibecoding_owner", &CapabilitySettings::VibecodingOwner, kJSONOmitEmpty),
        J("tunnel_disabled", &CapabilitySettings::TunnelDisabled, kJSONOmitEmpty));
  }
  bool operator==(const CapabilitySettings&) const = default;
};

// One device's connection entry, members in the file's order.
struct DeviceConnection {
  std::string TransportMode;  // empty: the file's default
  bool P2PPortPrediction = false;
  std::string Subject;
  std::string Instance;
  std::string RelayURL;
  std::string Route;
  std::string TokenFile;
  std::string RelayCA;
  std::string RelayServerName;
  std::optional<bool> OwnerEnabled;  // absent: the fleet default
  std::string OwnerHostAlias;
  std::string OwnerSSHUser;  // empty: "root"
  std::optional<bool> TunnelEnabled;

  // This entry's transport mode, or fallback when it has none.
  std::string EffectiveTransportMode(std::string_view fallback) const;
  // The owner SSH account: owner_ssh_user, or "root" when empty.
  std::string OwnerUser() const;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using D = DeviceConnection;
    return base::FieldList(
        J("transport_mode", &D::TransportMode, kJSONOmitEmpty),
        J("p2p_port_prediction", &D::P2PPortPrediction, kJSONOmitEmpty),
        J("subject", &D::Subject), J("instance", &D::Instance), J("relay_url", &D::RelayURL),
        J("route", &D::Route), J("token_file", &D::TokenFile),
        J("relay_ca", &D::RelayCA, kJSONOmitEmpty),
        J("relay_server_name", &D::RelayServerName, kJSONOmitEmpty),
        J("owner_enabled", &D::OwnerEnabled, kJSONOmitEmpty),
        J("owner_host_alias", &D::OwnerHostAlias, kJSONOmitEmpty),
        J("owner_ssh_user", &D::OwnerSSHUser, kJSONOmitEmpty),
        J("tunnel_enabled", &D::TunnelEnabled, kJSONOmitEmpty));
  }
  bool operator==(const DeviceConnection&) const = default;
};

// The SSH names of one device: the name in use, earlier names that still
// reach it (oldest first) and retired names that stay reserved to it.
struct SSHNames {
  std::string Current;
  std::vector<std::string> History;
  std::vector<std::string> Deleted;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(J("current", &SSHNames::Current, kJSONOmitEmpty),
                           J("history", &SSHNames::History, kJSONOmitEmpty),
                           J("deleted", &SSHNames::Deleted, kJSONOmitEmpty));
  }
  bool operator==(const SSHNames&) const = default;
};

// Resolve fills the device client's own configuration.
using ClientConfig = admincore::Config;

struct Config;

// What Resolve found: the device client's configuration and a copy of the
// device's connection entry.
struct Resolved {
  ClientConfig Client;
  DeviceConnection Connection;
};

// The reader's view of config.json; every other member of the file is
// ignored.
struct Config {
  std::map<std::string, std::string> RelayAddressOverrides;
  std::vector<std::string> P2PSTUN;
  std::string RelayInterface;
  std::string TransportMode;
  int64_t SessionIdleMinutes = 0;
  int64_t ConnectionIdleMinutes = 0;
  std::map<std::string, SSHNames> NativeSSHAliases;  // by agent instance
  std::string StatePath;
  std::string KeyDir;
  std::string KeyStore;
  std::string SelectedInstance;
  std::vector<DeviceConnection> Connections;
  CapabilitySettings Capabilities;

  // The one connection the selector names (subject, instance or
  // subject@instance, after trimming blanks).
  base::Result<Resolved> Resolve(std::string_view selector) const;
  // The device client's configuration for conn under this file's global
  // settings: conn's relay members only, reuse off.
  ClientConfig ClientFor(const DeviceConnection& conn) const;
  // owner_enabled of the connection, else the fleet's owner_default.
  bool OwnerEnabled(const DeviceConnection& conn) const;
  // vibecoding_owner of the capabilities, true when absent.
  bool VibecodingOwnerEnabled() const;

  // The device's stored names (copied), or its default name when it has no
  // record.
  SSHNames SSHNamesFor(const DeviceConnection& conn) const;
  // Every device's names against the name rule, the limits and each other.
  base::Status ValidateSSHAliases() const;
  // Both return a changed copy, validated as a whole; this Config is left
  // as it was.
  base::Result<Config> RenameSSH(std::string_view instance, std::string_view name) const;
  base::Result<Config> RemoveHistoricalSSH(std::string_view instance, std::string_view name) const;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(
        J("relay_address_overrides", &Config::RelayAddressOverrides, kJSONOmitEmpty),
        J("p2p_stun", &Config::P2PSTUN, kJSONOmitEmpty),
        J("relay_interface", &Config::RelayInterface, kJSONOmitEmpty),
        J("transport_mode", &Config::TransportMode, kJSONOmitEmpty),
        J("session_idle_minutes", &Config::SessionIdleMinutes, kJSONOmitEmpty),
        J("connection_idle_minutes", &Config::ConnectionIdleMinutes, kJSONOmitEmpty),
        J("native_ssh_aliases", &Config::NativeSSHAliases, kJSONOmitEmpty),
        J("state_path", &Config::StatePath), J("key_dir", &Config::KeyDir),
        J("key_store", &Config::KeyStore),
        J("selected_instance", &Config::SelectedInstance, kJSONOmitEmpty),
        J("connections", &Config::Connections, kJSONOmitEmpty),
        J("capabilities", &Config::Capabilities));
  }
  bool operator==(const Config&) const = default;
};

// <user configuration directory>/quarrix/desktop/config.json.
base::Result<std::string> DefaultPath();

// Reads and checks the file at path (DefaultPath when empty). A symbolic
// link is followed; the file it leads to must be a private regular file of
// at most kMaxFileSize bytes.
base::Result<Config> Load(std::string_view path);

// ^[A-Za-z_][A-Za-z0-9_.-]{0,63}$
bool ValidOwnerUser(std::string_view user);

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,252}$
bool ValidOwnerHostAlias(std::string_view alias);

// Empty (the default), "auto" or "relay-only".
bool ValidTransportMode(std::string_view mode);

// True when some root is a drive root written with a leading slash ("/C:/").
bool WindowsFileRoots(const std::vector<std::string>& roots);

// "quarrix-" + a slug of the subject + "-" + 12 hex digits of the
// instance's SHA-256.
std::string DefaultSSHAlias(std::string_view subject, std::string_view instance);

// ^[a-z][a-z0-9_-]{0,47}$
bool ValidSSHName(std::string_view name);

}  // namespace quarrix::adminconfig
