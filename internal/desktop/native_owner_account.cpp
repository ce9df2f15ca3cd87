// Whether a device is reached natively under the owner's account, and
// under which: the terminal features branch on it.
#include "internal/desktop/app.h"
#include "internal/state/state.h"

namespace quarrix::desktop {

base::Result<std::string> App::desktopNativeOwnerAccount(std::string_view instance) {
  const DesktopConfig cfg = GetConfig();
  const DeviceConnection* conn = nullptr;
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) {
      conn = &c;
      break;
    }
  }
  if (conn == nullptr) return base::Error("device has no connection profile");
  const bool owner = conn->OwnerEnabled ? *conn->OwnerEnabled : cfg.Capabilities.OwnerDefault;
  if (!owner) return std::string();
  const state::Data data = TRY(state::Store{cfg.StatePath}.Load());
  // The map's key order, so the same state always decides the same way.
  for (const auto& [key, record] : data.Pairings) {
    if (record.Peer.DeviceInstanceID != instance || record.Peer.SubjectID != conn->Subject ||
        record.Status != "paired") {
      continue;
    }
    if (record.Permissions.OwnerAccount.empty()) return std::string();
    if (record.AuthorizationKind == "delegation") {
      return base::Error("delegated access cannot use native Owner execution");
    }
    return record.Permissions.OwnerAccount;
  }
  return base::Error("device is not actively paired");
}

}  // namespace quarrix::desktop
