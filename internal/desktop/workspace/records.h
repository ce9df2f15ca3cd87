// The page-facing records of device work: the dashboard, verification
// results, shells, the local file area and remote text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/presence.h"
#include "internal/audit/types.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace quarrix::desktop {

// What was built and with what.
struct BuildDescription {
  std::string Component;
  std::string Version;
  std::string Commit;
  std::string BuiltAt;
  std::string Toolchain;
  std::string OS;
  std::string Arch;
  // Ties each JSON key to a member. The key text is what the page reads, so a member can be
  // renamed freely while changing a key breaks the page. No field here is marked to be left out,
  // so an empty Commit still arrives as an empty string.
  static constexpr auto Fields() {
    using base::J;
    using B = BuildDescription;
    return base::FieldList(J("component", &B::Component), J("version", &B::Version),
                           J("commit", &B::Commit), J("built_at", &B::BuiltAt),
                           J("toolchain", &B::Toolchain), J("os", &B::OS), J("arch", &B::Arch));
  }
  bool operator==(const BuildDescription&) const = default;
};
BuildDescription currentBuild();

// Unlike the other records here, this one has no operator==, so two dashboards can't be compared
// directly.
struct Dashboard {
  std::vector<base::JsonValue> CachedMetrics;  // filled once host metrics exist
  // Starts without a value, and its key is left out while that lasts, so the page must treat a
  // missing identity as not known yet.
  std::optional<admincore::IdentityView> Identity;
  // Starts as a present but empty list, so an untouched dashboard sends [] here. Resetting it to
  // nullopt would send null instead, which the page would have to tell apart from an empty list.
  std::optional<std::vector<admincore::DeviceView>> Devices = std::vector<admincore::DeviceView>{};
  std::optional<std::vector<audit::Record>> Audit = std::vector<audit::Record>{};  // always empty
  std::string SelectedInstance;
  std::optional<std::vector<std::string>> ConfiguredInstances = std::vector<std::string>{};
  // Travels inside the record beside the other fields, so a dashboard can carry an error text
  // together with whatever was filled in.
  std::string Error;
  BuildDescription Build;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using D = Dashboard;
    // Four keys vanish when empty: cached_metrics, identity, selected_instance and error. The keys
    // devices, audit, configured_instances and build are written even when there is nothing in
    // them.
    return base::FieldList(J("cached_metrics", &D::CachedMetrics, kJSONOmitEmpty),
                           J("identity", &D::Identity, kJSONOmitEmpty), J("devices", &D::Devices),
                           J("audit", &D::Audit),
                           J("selected_instance", &D::SelectedInstance, kJSONOmitEmpty),
                           J("configured_instances", &D::ConfiguredInstances),
                           J("error", &D::Error, kJSONOmitEmpty), J("build", &D::Build));
  }
};

// Carries the instance next to the result, so results for several devices can be told apart.
struct DeviceVerification {
  std::string Instance;
  admincore::Verification Result;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("instance", &DeviceVerification::Instance),
                           J("result", &DeviceVerification::Result));
  }
  bool operator==(const DeviceVerification&) const = default;
};

struct ShellOpened {
  // The key of the shell in the workspace's table. WriteShell, ResizeShell and StopShell look the
  // shell up by it, and the data and exit events carry it too.
  std::string ID;
  // Empty for a shell begun with StartShell, which names no device; its key is then left out.
  std::string Instance;
  // This and Curve come from the session description of the admin client. An Owner shell run over
  // local SSH has neither, and both keys are then sent as empty strings.
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  static constexpr auto Fields() {
    using base::J;
    using S = ShellOpened;
    return base::FieldList(J("id", &S::ID), J("instance", &S::Instance, base::kJSONOmitEmpty),
                           J("session_id", &S::SessionID), J("curve", &S::Curve),
                           J("profile", &S::Profile));
  }
  bool operator==(const ShellOpened&) const = default;
};

struct LocalFileEntry {
  std::string Name;
  std::string Kind;  // "directory", "file", "symlink" or "other"
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  static constexpr auto Fields() {
    using base::J;
    using E = LocalFileEntry;
    return base::FieldList(J("name", &E::Name), J("kind", &E::Kind), J("size", &E::Size),
                           J("mode", &E::Mode), J("modified_unix_nano", &E::ModifiedUnixNano));
  }
  bool operator==(const LocalFileEntry&) const = default;
};

// Entries is null only when no folder was chosen.
struct LocalDirectory {
  std::string Root;
  std::string Relative;
  // Has no initial value, so it starts as null. Code that reads a chosen folder must assign a list
  // even when it finds nothing in it, or the page takes the folder as not chosen.
  std::optional<std::vector<LocalFileEntry>> Entries;
  static constexpr auto Fields() {
    using base::J;
    using L = LocalDirectory;
    return base::FieldList(J("root", &L::Root), J("relative", &L::Relative),
                           J("entries", &L::Entries));
  }
  bool operator==(const LocalDirectory&) const = default;
};

struct RemoteTextFile {
  std::string Path;
  std::string Content;
  // Hash reported by the download that fetched Content. A later save without force needs it as
  // expected_sha256.
  std::string SHA256;
  int64_t Bytes = 0;
  static constexpr auto Fields() {
    using base::J;
    using R = RemoteTextFile;
    return base::FieldList(J("path", &R::Path), J("content", &R::Content),
                           J("sha256", &R::SHA256), J("bytes", &R::Bytes));
  }
  bool operator==(const RemoteTextFile&) const = default;
};

// A list the page receives as [] when empty, never as null.
template <class T>
using Listed = std::optional<std::vector<T>>;

// One device's presence on its relay: the instance, then the observation.
struct DevicePresence {
  std::string Instance;
  std::string State;
  std::string CheckedAt;
  std::string LastSeenAt;
  std::string ReasonCode;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using P = DevicePresence;
    // The first three keys are sent each time. The last three are sent only when they hold text,
    // so a missing error key means that no error was recorded.
    return base::FieldList(J("instance", &P::Instance), J("state", &P::State),
                           J("checked_at", &P::CheckedAt),
                           J("last_seen_at", &P::LastSeenAt, kJSONOmitEmpty),
                           J("reason_code", &P::ReasonCode, kJSONOmitEmpty),
                           J("error", &P::Error, kJSONOmitEmpty));
  }
  bool operator==(const DevicePresence&) const = default;
};

// Remote text is at most this long, both ways.
inline constexpr int64_t kRemoteTextLimit = 2 * 1024 * 1024;

}  // namespace quarrix::desktop
