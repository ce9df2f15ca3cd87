// The desktop configuration record (config.json), its rules and its writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::desktopai {
struct Config;
}

namespace quarrix::desktop {

inline constexpr size_t kMaxConfigBytes = adminconfig::kMaxFileSize;
inline constexpr size_t kMaxDeviceLabels = 256;
inline constexpr size_t kMaxLabelInstance = 256;

// External AI authorization settings.
struct AIAuthorizationSettings {
  bool Enabled = false;
  int64_t DefaultHours = 0;  // 0: the service's default
  static constexpr auto Fields() {
    using base::J;
    using S = AIAuthorizationSettings;
    return base::FieldList(J("enabled", &S::Enabled), J("default_hours", &S::DefaultHours));
  }
  bool operator==(const AIAuthorizationSettings&) const = default;
};

// One AI provider setting.
struct AISettings {
  std::string Mode;
  std::string Endpoint;
  std::string Model;
  bool CloudDataConsent = false;
  bool PrivateHTTPConsent = false;

  desktopai::Config ToConfig() const;
  bool IsSet() const { return !Mode.empty() || !Endpoint.empty() || !Model.empty(); }

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using S = AISettings;
    return base::FieldList(J("mode", &S::Mode, kJSONOmitEmpty),
                           J("endpoint", &S::Endpoint, kJSONOmitEmpty),
                           J("model", &S::Model, kJSONOmitEmpty),
                           J("cloud_data_consent", &S::CloudDataConsent, kJSONOmitEmpty),
                           J("private_http_consent", &S::PrivateHTTPConsent, kJSONOmitEmpty));
  }
  bool operator==(const AISettings&) const = default;
};

// One named AI provider; the settings members sit inline.
struct AIProviderProfile {
  std::string ID;
  std::string Name;
  std::string Mode;
  std::string Endpoint;
  std::string Model;
  bool CloudDataConsent = false;
  bool PrivateHTTPConsent = false;

  AISettings Settings() const {
    return {Mode, Endpoint, Model, CloudDataConsent, PrivateHTTPConsent};
  }

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using P = AIProviderProfile;
    return base::FieldList(J("id", &P::ID), J("name", &P::Name), J("mode", &P::Mode, kJSONOmitEmpty),
                           J("endpoint", &P::Endpoint, kJSONOmitEmpty),
                           J("model", &P::Model, kJSONOmitEmpty),
                           J("cloud_data_consent", &P::CloudDataConsent, kJSONOmitEmpty),
                           J("private_http_consent", &P::PrivateHTTPConsent, kJSONOmitEmpty));
  }
  bool operator==(const AIProviderProfile&) const = default;
};

// One scheduled read-only check of a device.
struct CheckPolicy {
  std::string ID;
  std::string Instance;
  std::string Name;
  bool Enabled = false;
  int64_t IntervalMinutes = 0;
  std::string Instruction;
  std::vector<std::string> Sections;
  int64_t CPUThreshold = 0;
  int64_t MemoryThreshold = 0;
  int64_t DiskThreshold = 0;
  std::string Binding;
  std::string ProviderBinding;

  static constexpr auto Fields() {
    using base::J;
    using P = CheckPolicy;
    return base::FieldList(
        J("id", &P::ID), J("instance", &P::Instance), J("name", &P::Name),
        J("enabled", &P::Enabled), J("interval_minutes", &P::IntervalMinutes),
        J("instruction", &P::Instruction), J("sections", &P::Sections),
        J("cpu_threshold", &P::CPUThreshold), J("memory_threshold", &P::MemoryThreshold),
        J("disk_threshold", &P::DiskThreshold), J("binding", &P::Binding),
        J("provider_binding", &P::ProviderBinding));
  }
  bool operator==(const CheckPolicy&) const = default;
};

// A check's last status; the fleet checks own it, the file only stores it.
struct CheckStatus {
  std::string PolicyID;
  std::string Instance;
  std::string CheckedAt;
  std::string State;
  std::string Resource;
  std::string Security;
  std::string Code;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using S = CheckStatus;
    return base::FieldList(J("policy_id", &S::PolicyID), J("instance", &S::Instance),
                           J("checked_at", &S::CheckedAt, kJSONOmitEmpty), J("state", &S::State),
                           J("resource", &S::Resource), J("security", &S::Security),
                           J("code", &S::Code, kJSONOmitEmpty));
  }
  bool operator==(const CheckStatus&) const = default;
};

// One address row of the network view.
struct HostAddress {
  std::string Interface;
  std::string Address;
  std::string Scope;

  static constexpr auto Fields() {
    using base::J;
    using H = HostAddress;
    return base::FieldList(J("interface", &H::Interface), J("address", &H::Address),
                           J("scope", &H::Scope));
  }
  bool operator==(const HostAddress&) const = default;
};

// The addresses the owner noted for one relay; the host operations own it,
// the file only stores it.
struct RelayNetworkNote {
  std::vector<HostAddress> Addresses;
  std::string RecordedAt;

  static constexpr auto Fields() {
    using base::J;
    using N = RelayNetworkNote;
    return base::FieldList(J("addresses", &N::Addresses), J("recorded_at", &N::RecordedAt));
  }
  bool operator==(const RelayNetworkNote&) const = default;
};

// A device's local name, notes and organization; never leaves the computer.
struct DeviceLabel {
  std::string Name;
  std::string Remark;
  std::string Category;
  std::string Region;
  bool Pinned = false;
  uint64_t UseCount = 0;
  std::string LastUsed;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using L = DeviceLabel;
    return base::FieldList(J("name", &L::Name, kJSONOmitEmpty), J("remark", &L::Remark, kJSONOmitEmpty),
                           J("category", &L::Category, kJSONOmitEmpty),
                           J("region", &L::Region, kJSONOmitEmpty),
                           J("pinned", &L::Pinned, kJSONOmitEmpty),
                           J("use_count", &L::UseCount, kJSONOmitEmpty),
                           J("last_used", &L::LastUsed, kJSONOmitEmpty));
  }
  bool operator==(const DeviceLabel&) const = default;
};

using DeviceConnection = adminconfig::DeviceConnection;
using CapabilitySettings = adminconfig::CapabilitySettings;
using SSHNames = adminconfig::SSHNames;

struct DesktopConfig {
  std::map<std::string, std::string> RelayAddressOverrides;
  AIAuthorizationSettings AIAuthorization;
  std::vector<std::string> P2PSTUN;
  std::string RelayInterface;
  std::string TransportMode;
  int64_t SessionIdleMinutes = 0;
  int64_t ConnectionIdleMinutes = 0;
  std::map<std::string, RelayNetworkNote> RelayNetworkNotes;
  std::map<std::string, SSHNames> NativeSSHAliases;
  std::string Language;
  std::string StatePath;
  std::string KeyDir;
  std::string KeyStore;
  std::string RelayURL;
  std::string Route;
  std::string TokenFile;
  std::string RelayCA;
  std::string RelayServerName;
  std::string SelectedInstance;
  std::vector<DeviceConnection> Connections;
  std::map<std::string, DeviceLabel> DeviceLabels;
  AISettings AI;
  std::vector<AIProviderProfile> AIProviders;
  std::vector<CheckPolicy> Checks;
  std::map<std::string, CheckStatus> CheckStates;
  std::map<std::string, std::string> AISelections;
  CapabilitySettings Capabilities;

  // Which of p2p_stun and connections were given as [] rather than left out
  // or null. Never written (an empty list is left out of the file); only
  // SaveConfig's comparison tells the two apart, so records compare equal
  // whatever these hold.
  struct EmptyListsGiven {
    bool P2PSTUN = false;
    bool Connections = false;
    bool operator==(const EmptyListsGiven&) const { return true; }
  };
  EmptyListsGiven emptyListsGiven;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using C = DesktopConfig;
    return base::FieldList(
        J("relay_address_overrides", &C::RelayAddressOverrides, kJSONOmitEmpty),
        J("ai_authorization", &C::AIAuthorization), J("p2p_stun", &C::P2PSTUN, kJSONOmitEmpty),
        J("relay_interface", &C::RelayInterface, kJSONOmitEmpty),
        J("transport_mode", &C::TransportMode, kJSONOmitEmpty),
        J("session_idle_minutes", &C::SessionIdleMinutes, kJSONOmitEmpty),
        J("connection_idle_minutes", &C::ConnectionIdleMinutes, kJSONOmitEmpty),
        J("relay_network_notes", &C::RelayNetworkNotes, kJSONOmitEmpty),
        J("native_ssh_aliases", &C::NativeSSHAliases, kJSONOmitEmpty),
        J("language", &C::Language, kJSONOmitEmpty), J("state_path", &C::StatePath),
        J("key_dir", &C::KeyDir), J("key_store", &C::KeyStore), J("relay_url", &C::RelayURL),
        J("route", &C::Route), J("token_file", &C::TokenFile),
        J("relay_ca", &C::RelayCA, kJSONOmitEmpty),
        J("relay_server_name", &C::RelayServerName, kJSONOmitEmpty),
        J("selected_instance", &C::SelectedInstance, kJSONOmitEmpty),
        J("connections", &C::Connections, kJSONOmitEmpty),
        J("device_labels", &C::DeviceLabels, kJSONOmitEmpty), J("ai", &C::AI),
        J("ai_providers", &C::AIProviders, kJSONOmitEmpty), J("checks", &C::Checks, kJSONOmitEmpty),
        J("check_states", &C::CheckStates, kJSONOmitEmpty),
        J("ai_selections", &C::AISelections, kJSONOmitEmpty),
        J("capabilities", &C::Capabilities));
  }
  bool operator==(const DesktopConfig&) const = default;

  // The device client's configuration for the selected device.
  admincore::Config adminConfig() const;
};

// The file's rules, in order; the first failure is returned.
base::Status validateDesktopConfig(const DesktopConfig& cfg);
base::Status validateConnection(bool required, const DeviceConnection& c);
// Label values after trimming: region, category, then name and remark.
base::Status validateDeviceLabel(const DeviceLabel& label);
base::Status validateAIProfiles(const DesktopConfig& cfg);
base::Status validateCheckPolicies(const std::vector<CheckPolicy>& policies);

// The record as the file holds it: two-space indentation, no trailing newline.
std::string encodeConfig(const DesktopConfig& cfg);
// Refuses a record the next start would refuse, then replaces path
// atomically (directory 0700, file 0600).
base::Status writeConfig(std::string_view path, const DesktopConfig& cfg);

// The device configuration reader's view of the same record.
adminconfig::Config desktopSSHConfig(const DesktopConfig& cfg);

// 32 hexadecimal digits, either case.
bool validDesktopID(std::string_view id);

}  // namespace quarrix::desktop
