// Revoking a grant: the issuer signs a record naming the grant's digest.
#include "internal/authorization/authorization.h"
#include "internal/authorization/steps.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::authorization {

namespace {

// The reason travels as one line of metadata to the agent.
bool safeReason(std::string_view reason) {
  // The length counts bytes, and exactly kMaxReasonLength still passes. A carriage return or line
  // feed would break the single line.
  return !reason.empty() && reason.size() <= kMaxReasonLength &&
         reason.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// The hash covers the proof as well as the grant, so it names one signed record: the same grant
// with a different proof has a different digest.
base::Result<identity::Digest> GrantDigest(const state::SignedDelegation& signed_grant) {
  return tls::cryptoutil::Sha256(TRY(codec::Marshal(signed_grant)));
}

base::Result<state::SignedDelegationRevocation> SignRevocation(
    std::string_view reason, base::WallTime now, const identity::Bundle& issuer,
    const identity::Secrets& issuer_secrets, const state::SignedDelegation& signed_grant) {
  // The issuer is compared with the bundle inside the grant. An issuer whose digest cannot be
  // computed is refused too, since sameBundle then returns false.
  if (!sameBundle(issuer, signed_grant.Grant.Issuer)) {
    return base::Error("only the grant issuer can sign its revocation");
  }
  if (!safeReason(reason)) {
    return base::Error("revocation reason is required and must be safe metadata");
  }
  const identity::Digest digest = TRY(GrantDigest(signed_grant));

  state::SignedDelegationRevocation out;
  state::DelegationRevocation& r = out.Revocation;
  r.Version = kVersion;
  r.GrantID = signed_grant.Grant.GrantID;
  r.GrantDigest.assign(digest.begin(), digest.end());
  r.RevokedAtUnix = base::UnixSeconds(now);
  r.Reason = std::string(reason);
  // The signature covers r alone, so its fields must be complete before this encoding.
  const base::Bytes message = TRY(codec::Marshal(r));
  out.Proof =
      TRY(identity::SignProof(issuer, issuer_secrets, identity::kContextRevocation, message));
  return out;
}

}  // namespace quarrix::authorization
