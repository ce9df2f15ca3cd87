// Views of the local identity, the paired devices and the audit log. They
// read local files only, afresh on every call.
#include <algorithm>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"

namespace quarrix::admincore {

std::string timeText(int64_t unix_seconds) { return base::FormatRFC3339Unix(unix_seconds); }

namespace {

// The digest comes in as an argument because computing it can fail; Identity handles that error
// and this conversion cannot fail.
IdentityView identityView(const identity::Bundle& b, const identity::Digest& digest) {
  IdentityView v;
  v.Subject = b.SubjectID;
  v.Role = b.Role;
  v.Namespace = b.Namespace;
  v.Instance = b.DeviceInstanceID;
  v.KeysetID = b.KeysetID;
  v.KeysetEpoch = b.KeysetEpoch;
  v.BundleSHA256 = base::HexEncode(digest);
  v.ValidAfter = timeText(b.NotBeforeUnix);
  v.ValidBefore = timeText(b.NotAfterUnix);
  for (const identity::PublicKey& k : b.Keys) {
    // Shows the length of each public key in bytes, not the key itself.
    v.Keys.push_back({k.Family, k.Algorithm, k.KeyID, static_cast<int>(k.Bytes.size())});
  }
  return v;
}

}  // namespace

// Also used by PairingComplete. It copies only what the record states directly: OwnerAccount, the
// authorization fields and ExpiresAt stay unset until Devices fills them.
DeviceView pairedDeviceView(const state::PairingRecord& r) {
  DeviceView v;
  v.Subject = r.Peer.SubjectID;
  v.Instance = r.Peer.DeviceInstanceID;
  v.Status = r.Status;
  v.Profile = r.MinimumProfile;
  v.PairingID = r.PairingID;
  v.Diagnostic = r.Permissions.Diagnostic;
  v.Shell = r.Permissions.Shell;
  v.FileRoots = r.Permissions.FileRoots;
  v.ExactTargets = r.Permissions.TCPTargets;
  v.PrivilegedActions = r.Permissions.PrivilegedActions;
  v.UpdatedAt = timeText(r.UpdatedAtUnix);
  return v;
}

base::Result<IdentityView> Client::Identity() const {
  node::Local local = TRY(load(*this));
  const identity::Digest digest = TRY(local.Data.Local.Digest());
  return identityView(local.Data.Local, digest);
}

// Lists the agents this console can reach, paired or delegated, and works out expiry at the time
// of the call.
base::Result<std::vector<DeviceView>> Client::Devices() const {
  node::Local local = TRY(load(*this));
  const int64_t now = base::UnixSeconds(now_());
  std::vector<DeviceView> out;
  for (const auto& [key, r] : local.Data.Pairings) {
    if (r.Peer.Role != "agent") continue;
    DeviceView v = pairedDeviceView(r);
    v.OwnerAccount = r.Permissions.OwnerAccount;
    // A scratch event that is never recorded. Passing it through operationAuditEvent gives the
    // view the same authorization and issuer values that an audit record for this pairing would
    // carry.
    audit::Event filled;
    filled.ActorSubject = local.Data.Local.SubjectID;
    filled.ActorInstance = local.Data.Local.DeviceInstanceID;
    filled = operationAuditEvent(r, std::move(filled));
    v.AuthorizationKind = filled.AuthorizationKind;
    v.AuthorizationID = filled.AuthorizationID;
    v.IssuerSubject = filled.IssuerSubject;
    v.IssuerInstance = filled.IssuerInstance;
    // Only delegations get an expiry here. The window excludes its end: with NotAfterUnix 1000,
    // second 999 keeps the stored status and second 1000 shows "expired". Only the view changes,
    // not the stored record.
    if (r.AuthorizationKind == state::kAuthorizationDelegation) {
      v.ExpiresAt = timeText(r.NotAfterUnix);
      if (now < r.NotBeforeUnix || now >= r.NotAfterUnix) v.Status = "expired";
    }
    out.push_back(std::move(v));
  }
  // Stable, so devices with the same subject keep the order of the pairings map.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceView& a, const DeviceView& b) { return a.Subject < b.Subject; });
  return out;
}

// Like the two methods below, it loads the local state first, because the logger is built from it;
// an identity that cannot be loaded therefore makes the log unavailable too.
base::Result<std::vector<audit::Record>> Client::Audit(int limit) const {
  node::Local local = TRY(load(*this));
  auto logger = TRY(auditLogger(*this, local));
  return logger->Entries(limit);
}

base::Result<audit::Page> Client::QueryAudit(const audit::Query& query) const {
  node::Local local = TRY(load(*this));
  auto logger = TRY(auditLogger(*this, local));
  return logger->Query(query);
}

base::Status Client::ExportAudit(std::string_view destination) const {
  node::Local local = TRY(load(*this));
  auto logger = TRY(auditLogger(*this, local));
  return logger->Export(destination);
}

}  // namespace quarrix::admincore
