// Verifying a received grant and turning it into the delegate's record.
#include "internal/authorization/authorization.h"
#include "internal/authorization/steps.h"
#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"

namespace quarrix::authorization {

namespace {

// Counts hex digits, two for each of the 16 bytes randomID draws.
constexpr size_t kGrantIDLength = 32;

// Exact arithmetic: the fields come from a file, and wrapping int64
// arithmetic would let an absurd interval pass.
bool validInterval(const state::DelegationGrant& g) {
  const __int128 issued = g.IssuedAtUnix, nb = g.NotBeforeUnix, na = g.NotAfterUnix;
  // The start may precede the issue time by up to kIssueSkewSeconds, and a length of exactly
  // kMaxDelegationSeconds passes.
  return issued > 0 && nb >= issued - kIssueSkewSeconds && nb < na &&
         na - nb <= kMaxDelegationSeconds;
}

}  // namespace

// Checks the fields first and the signature last, so Ok means that both hold at the given time.
// The issuer's bundle comes from the grant itself: the proof shows that the issuer named there
// signed it.
base::Status VerifyDelegation(base::WallTime now, const state::SignedDelegation& signed_grant) {
  const state::DelegationGrant& g = signed_grant.Grant;
  if (g.Version != kVersion || g.GrantID.size() != kGrantIDLength) {
    return base::Error("invalid delegation version or identifier");
  }
  if (!base::HexDecode(g.GrantID)) return base::Error("delegation identifier is not hexadecimal");

  if (g.Issuer.Role != identity::kRoleAdmin || g.Delegate.Role != identity::kRoleAdmin ||
      g.Agent.Role != identity::kRoleAgent || g.Issuer.Namespace != g.Agent.Namespace ||
      g.Delegate.Namespace != g.Agent.Namespace) {
    return base::Error("delegation identity roles or namespaces are invalid");
  }
  // The names serve only the error text, and the pointers spare copies of the bundles.
  const std::pair<const char*, const identity::Bundle*> parties[] = {
      {"issuer", &g.Issuer}, {"delegate", &g.Delegate}, {"agent", &g.Agent}};
  for (const auto& [name, bundle] : parties) {
    if (auto st = bundle->Validate(now); !st) {
      return base::Errorf("%s identity: %w", name, st.error());
    }
  }

  // The same rule SignDelegation applies: the parent must be a direct pairing, not one that came
  // from a delegation.
  if (g.MinimumProfile != kProfile || g.ParentPairingID.empty() ||
      g.ParentPairingID.starts_with(state::kDelegatedPairingPrefix)) {
    return base::Error("delegation profile or parent pairing is invalid");
  }
  TRY(state::ValidatePermissions(g.Permissions));
  if (!validInterval(g)) return base::Error("delegation validity interval is invalid");
  const int64_t t = base::UnixSeconds(now);
  // The start is included and the end is not: with bounds 100 and 200, seconds 100 and 199 pass
  // and 200 fails.
  if (t < g.NotBeforeUnix || t >= g.NotAfterUnix) {
    return base::Error("delegation is outside its validity interval");
  }

  // The message is encoded again from the decoded grant, so verification relies on codec::Marshal
  // giving the same bytes the signer had.
  const base::Bytes message = TRY(codec::Marshal(g));
  return identity::VerifyProof(g.Issuer, identity::kContextDelegation, message, signed_grant.Proof);
}

// Builds the record and returns it; local is only read, so storing the result is up to the caller.
base::Result<state::PairingRecord> InstallForDelegate(base::WallTime now, const state::Data& local,
                                                      const state::SignedDelegation& signed_grant) {
  const state::DelegationGrant& g = signed_grant.Grant;
  // Checked before any signature: a grant for another console is no
  // business of this one.
  if (local.Local.Role != identity::kRoleAdmin || !sameBundle(local.Local, g.Delegate)) {
    return base::Error("delegation does not name this Admin identity");
  }
  TRY(VerifyDelegation(now, signed_grant));
  // An earlier delegation for the same Agent may be replaced, for instance by a renewed grant. A
  // direct pairing may not, as it does not depend on a grant.
  if (auto it = local.Pairings.find(state::PeerKey(g.Agent));
      it != local.Pairings.end() &&
      it->second.AuthorizationKind != state::kAuthorizationDelegation) {
    return base::Error("refusing to replace a direct Agent pairing with a delegation");
  }

  const identity::Digest digest = TRY(g.Agent.Digest());
  state::PairingRecord r;
  r.Peer = g.Agent;
  r.PeerBundleDigest.assign(digest.begin(), digest.end());
  r.Status = std::string(state::kPairingPaired);
  r.Permissions = g.Permissions;
  r.MinimumProfile = g.MinimumProfile;
  // This prefix is what SignDelegation and VerifyDelegation look for when they refuse a delegated
  // pairing as a parent.
  r.PairingID = std::string(state::kDelegatedPairingPrefix) + g.GrantID;
  // Taken from the grant rather than the clock, so installing the same grant again gives an
  // identical record.
  r.UpdatedAtUnix = g.IssuedAtUnix;
  r.AuthorizationKind = std::string(state::kAuthorizationDelegation);
  r.AuthorizationID = g.GrantID;
  r.IssuerSubject = g.Issuer.SubjectID;
  r.IssuerInstance = g.Issuer.DeviceInstanceID;
  r.NotBeforeUnix = g.NotBeforeUnix;
  r.NotAfterUnix = g.NotAfterUnix;
  return r;
}

}  // namespace quarrix::authorization
