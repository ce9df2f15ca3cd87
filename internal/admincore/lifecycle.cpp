// Who besides this console may reach a device: delegation grants and their
// revocations as files, and the revocation of this console's own pairing.
#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/authorization/authorization.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"

namespace quarrix::admincore {

namespace {

// The limit is inclusive: a validity of exactly 720 hours is accepted.
constexpr base::Duration kMaxDelegationValidity = std::chrono::hours(24 * 30);

base::Result<state::SignedDelegation> readDelegation(std::string_view path) {
  if (path.empty()) return base::Error("delegation artifact path is required");
  const base::Bytes data = TRY(node::ReadArtifact(path));
  state::SignedDelegation grant;
  TRY(codec::Unmarshal(data, grant));
  return grant;
}

// Flattens a grant for display. Only the end of its validity is carried over, as text; permissions
// and signature are left out.
DelegationResult delegationResult(const state::SignedDelegation& d) {
  const state::DelegationGrant& g = d.Grant;
  return DelegationResult{g.GrantID,
                          g.Issuer.SubjectID,
                          g.Delegate.SubjectID,
                          g.Delegate.DeviceInstanceID,
                          g.Agent.SubjectID,
                          g.Agent.DeviceInstanceID,
                          timeText(g.NotAfterUnix)};
}

// The reason becomes the ReasonCode of an audit event, so it must be a single line of 1 to 128
// bytes. The size counts bytes, so text outside ASCII reaches the limit with fewer characters.
bool AuditSafeReason(std::string_view reason) {
  return !reason.empty() && reason.size() <= 128 &&
         reason.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// Signs a grant that lets another admin identity reach the configured agent. The console must hold
// a pairing with that agent, since the grant is built from its record. The grant is not stored
// locally: the output file is the only copy made here.
base::Result<DelegationResult> Client::GrantDelegation(std::string_view delegate_bundle_path,
                                                       std::string_view output_path,
                                                       base::Duration validity,
                                                       const state::Permission& permissions) const {
  if (delegate_bundle_path.empty() || output_path.empty() || validity <= base::Duration::zero() ||
      validity > kMaxDelegationValidity) {
    return base::Error(
        "delegate bundle, output path, and a validity of at most 30 days are required");
  }
  node::Local local = TRY(load(*this));
  const state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config_.AgentSubject, config_.AgentInstance));
  const base::Bytes raw = TRY(node::ReadArtifact(delegate_bundle_path));
  // The same instant checks the delegate's bundle and starts the grant, so the grant runs for
  // exactly validity from the moment of the check.
  const base::WallTime now = now_();
  const identity::Bundle delegate = TRY(identity::DecodeBundle(raw, now));
  // A decodable bundle can belong to another role, such as an agent, so the role needs its own
  // test.
  if (delegate.Role != "admin") return base::Error("delegate bundle is not an Admin identity");
  const state::SignedDelegation grant = TRY(authorization::SignDelegation(
      now, now + validity, now, local.Data.Local, local.Secrets, record, delegate, permissions));
  TRY(writeArtifact(output_path, grant));
  return delegationResult(grant);
}

// The delegate's side of GrantDelegation. The grant is turned into a pairing record and stored
// with the others, so a delegated device is found the same way as a directly paired one.
base::Result<DelegationResult> Client::InstallDelegation(std::string_view delegation_path) const {
  node::Local local = TRY(load(*this));
  const state::SignedDelegation grant = TRY(readDelegation(delegation_path));
  const state::PairingRecord record =
      TRY(authorization::InstallForDelegate(now_(), local.Data, grant));
  TRY(local.PutPairing(record));
  return delegationResult(grant);
}

// Writes a signed revocation for the given grant and changes no local state. The result describes
// the grant being revoked, not the revocation.
base::Result<DelegationResult> Client::CreateDelegationRevocation(
    std::string_view delegation_path, std::string_view reason, std::string_view output_path) const {
  if (output_path.empty()) return base::Error("revocation output path is required");
  node::Local local = TRY(load(*this));
  const state::SignedDelegation grant = TRY(readDelegation(delegation_path));
  const state::SignedDelegationRevocation revocation =
      TRY(authorization::SignRevocation(reason, now_(), local.Data.Local, local.Secrets, grant));
  TRY(writeArtifact(output_path, revocation));
  return delegationResult(grant);
}

// Brackets the state change with audit events: "started" before it, then "failed" or "completed".
// One event object is reused, so the records share their identity fields and differ in result and
// reason.
base::Status Client::RevokeDevice(std::string_view agent_subject, std::string_view agent_instance,
                                  std::string_view reason) const {
  if (!AuditSafeReason(reason)) {
    return base::Error("a bounded audit-safe revocation reason is required");
  }
  node::Local local = TRY(load(*this));
  const state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", agent_subject, agent_instance));
  std::shared_ptr<audit::Writer> writer = TRY(auditWriter(*this, local));
  audit::Event e = operationAuditEvent(record, baseAuditEvent(local, record, "device-lifecycle"));
  e.ReasonCode = std::string(reason);
  e.Result = "started";
  // Must succeed before the pairing is touched: if the audit log cannot be written, the function
  // returns here and nothing is revoked.
  TRY(writer->Record(e));
  // Judged under the state lock against the state as stored at that moment.
  if (auto revoked =
          local.RevokePairing("agent", record.Peer.SubjectID, record.Peer.DeviceInstanceID, now_());
      !revoked) {
    e.Result = "failed";
    // The failure code takes the place of the caller's reason in this record. The outcome of
    // writing it is ignored, so that the caller gets the revocation error.
    e.ReasonCode = "state-update-failed";
    (void)writer->Record(e);
    return revoked.error();
  }
  e.Result = "completed";
  e.ReasonCode = std::string(reason);
  // An error from this last write is returned although the pairing is already revoked, so a failed
  // status does not prove that the device still has its pairing.
  return writer->Record(e);
}

}  // namespace quarrix::admincore
