// Owner access's records: native SSH access, remote desktop sessions, the
// owner file sessions and what one owner file operation produced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/workspace/records.h"
#include "internal/ownerssh/ownerssh.h"

namespace quarrix::ownersftp {
class Client;
}

namespace quarrix::desktop {

// The managed SSH configuration's path and its entries, as the page shows
// native SSH access.
struct NativeSSHAccess {
  std::string ConfigPath;
  std::vector<ownerssh::Entry> Entries;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("config_path", &NativeSSHAccess::ConfigPath),
                           J("entries", &NativeSSHAccess::Entries));
  }
  bool operator==(const NativeSSHAccess&) const = default;
};

// One open remote desktop: its tunnel, the protocol and when it may no
// longer be launched.
struct RemoteDesktopOpened {
  std::string Mode;
  std::string ID;
  std::string Instance;
  std::string Listen;
  std::string Target;
  std::string Protocol;
  std::string ExpiresAt;  // local RFC 3339 with the fraction, for the page
  // Not sent: the RDP connection file, and the expiry the checks compare
  // (a monotonic reading, unmoved by wall-clock changes).
  std::string launchFile;
  base::MonoTime expiresMono{};
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = RemoteDesktopOpened;
    return base::FieldList(J("mode", &R::Mode, kJSONOmitEmpty), J("id", &R::ID),
                           J("instance", &R::Instance, kJSONOmitEmpty), J("listen", &R::Listen),
                           J("target", &R::Target), J("protocol", &R::Protocol),
                           J("expires_at", &R::ExpiresAt));
  }
};

struct ownerFileSession {
  std::function<void()> Close;  // ends the session's context, then closes its client once
  std::string binding;
  std::string alias;
  std::string user;
  std::shared_ptr<ownersftp::Client> client;
  base::WallTime createdAt{};
  // The reuse rules compare these, so a wall-clock step changes nothing.
  base::MonoTime createdMono{};
  base::MonoTime lastProbe{};
};
// What one owner file operation produced; only its own part is filled.
struct OwnerFileResult {
  admincore::RemoteFileResult Files;
  RemoteTextFile Text;
  admincore::TransferResult Transfer;
};
}  // namespace quarrix::desktop
