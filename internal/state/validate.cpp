// The checks that every load and every save of the state applies.
#include "internal/base/bytes.h"
#include "internal/state/state.h"

namespace quarrix::state {

// Builds pairing keys, such as "agent:s1:d1" for role "agent", subject "s1" and instance "d1", and
// decides whether a whole Data is consistent. validate checks the schema and local identity, then
// the map sizes, then passes each entry with its key to a helper that compares the two. The first
// failure ends the run and is returned with the key of the entry concerned. No clock is read here,
// so a delegated pairing whose window has passed is still valid state.
std::string PeerKey(const identity::Bundle& peer) {
  return peer.Role + ":" + peer.SubjectID + ":" + peer.DeviceInstanceID;
}

namespace {

base::Status validatePairing(const std::string& key, const identity::Bundle& local,
                             const PairingRecord& r) {
  if (auto st = r.Peer.Validate(identity::kZeroTime); !st) {
    return base::Errorf("invalid peer identity: %w", st.error());
  }
  if (key != PeerKey(r.Peer)) return base::Error("map key does not match peer identity");
  // A pairing joins two different roles within one namespace. PeerKey can therefore leave the
  // namespace out, as it is the same for every accepted pairing.
  if (r.Peer.Role == local.Role || r.Peer.Namespace != local.Namespace) {
    return base::Error("peer role or namespace is incompatible with local identity");
  }
  if (r.PairingID.empty() || r.MinimumProfile.empty() || r.UpdatedAtUnix <= 0) {
    return base::Error("incomplete pairing metadata");
  }
  if (!r.AuthorizationKind.empty() && r.AuthorizationKind != kAuthorizationDelegation) {
    return base::Error("unknown pairing authorization kind");
  }
  if (r.AuthorizationKind == kAuthorizationDelegation) {
    // The PairingID must be derived from the AuthorizationID: "g7" requires "delegation:g7", which
    // ties the pairing to its grant.
    bool complete = !r.AuthorizationID.empty() && !r.IssuerSubject.empty() &&
                    !r.IssuerInstance.empty() && r.NotBeforeUnix > 0 &&
                    r.NotBeforeUnix < r.NotAfterUnix &&
                    r.PairingID == std::string(kDelegatedPairingPrefix) + r.AuthorizationID;
    if (!complete) return base::Error("incomplete delegated pairing metadata");
  }
  if (r.Status != kPairingPaired && r.Status != kPairingPending && r.Status != kPairingRevoked) {
    return base::Error("unknown pairing status");
  }
  auto digest = r.Peer.Digest();
  if (!digest) return base::Errorf("digest peer identity: %w", digest.error());
  // Lengths are compared first, so a missing or shortened digest is refused before the bytes are
  // looked at.
  if (r.PeerBundleDigest.size() != digest->size() ||
      !base::ConstantTimeEqual(r.PeerBundleDigest, *digest)) {
    return base::Error("peer identity digest mismatch");
  }
  return ValidatePermissions(r.Permissions);
}

// Signatures are not verified here; accepting a grant does that.
base::Status validateDelegationRecord(const std::string& grant_id, const DelegationRecord& r) {
  // The id is measured in bytes, so 128 pass and 129 fail, and it must equal the one inside the
  // signed grant.
  if (grant_id.empty() || grant_id.size() > 128 || grant_id != r.Delegation.Grant.GrantID ||
      r.AcceptedAtUnix <= 0 || r.UpdatedAtUnix < r.AcceptedAtUnix) {
    return base::Error("incomplete delegation metadata");
  }
  if (r.Status == kDelegationActive) {
    if (r.Revocation) return base::Error("active delegation contains a revocation");
    return base::Ok();
  }
  if (r.Status == kDelegationRevoked) {
    // A revocation naming another grant is refused just like an absent one.
    if (!r.Revocation || r.Revocation->Revocation.GrantID != grant_id) {
      return base::Error("revoked delegation is missing its signed revocation");
    }
    return base::Ok();
  }
  return base::Error("unknown delegation status");
}

}  // namespace

base::Status validate(const Data& data) {
  if (data.SchemaVersion != kSchemaVersion || data.SecretRef.empty()) {
    return base::Error("unsupported or incomplete state");
  }
  // Has to precede the pairing loop, which relies on Local's role and namespace to judge each
  // peer.
  if (auto st = data.Local.Validate(identity::kZeroTime); !st) {
    return base::Errorf("invalid local identity: %w", st.error());
  }
  if (data.Pairings.size() > kMaxPairings) return base::Error("pairing count exceeds limit");
  if (data.Delegations.size() > kMaxDelegations) {
    return base::Error("delegation count exceeds limit");
  }
  for (const auto& [key, record] : data.Pairings) {
    if (auto st = validatePairing(key, data.Local, record); !st) {
      return base::Errorf("invalid pairing %q: %w", key, st.error());
    }
  }
  for (const auto& [grant_id, record] : data.Delegations) {
    if (auto st = validateDelegationRecord(grant_id, record); !st) {
      return base::Errorf("invalid delegation %q: %w", grant_id, st.error());
    }
  }
  return base::Ok();
}

}  // namespace quarrix::state
