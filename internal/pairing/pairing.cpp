// NewRequest, Confirm and Complete: the console's three pairing steps.
#include "internal/pairing/pairing.h"

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/pairing/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::pairing {

namespace {

// Each public step resolves the time once through this, so its checks and the times it writes
// agree.
base::WallTime orNow(base::WallTime t) {
  return identity::IsZeroTime(t) ? base::WallClock::now() : t;
}

base::Bytes toBytes(const identity::Digest& d) { return base::Bytes(d.begin(), d.end()); }

// SHA-256 of the two messages as encoded with their proofs, the links that later messages sign
// over.
struct Digests {
  identity::Digest request;
  identity::Digest response;
};

// The request and response checks that Confirm and Complete share.
base::Result<Digests> verifyExchange(base::WallTime now, const Request& request,
                                     const Response& response) {
  Digests d;
  // verifyRequest hands back the bytes to hash, and takes response.Agent so that a request made
  // for another agent fails here, before the response's own checks.
  d.request = tls::cryptoutil::Sha256(TRY(verifyRequest(now, request, response.Agent)));
  const base::Bytes encoded = TRY(codec::Marshal(response));
  // Needs d.request from above, since the response must name the digest of the request it answers.
  TRY(verifyResponse(response, d.request));
  d.response = tls::cryptoutil::Sha256(encoded);
  return d;
}

}  // namespace

base::Result<Request> NewRequest(base::WallTime now, const identity::Bundle& admin,
                                 const identity::Secrets& admin_secrets,
                                 const identity::Bundle& agent) {
  // verifyRequest refuses a wrong admin role or a namespace mismatch as well; failing here stops
  // the request before it is signed.
  if (admin.Role != identity::kRoleAdmin || agent.Role != identity::kRoleAgent ||
      admin.Namespace != agent.Namespace) {
    return base::Error("pairing requires an admin and agent in the same namespace");
  }
  now = orNow(now);
  Request r;
  r.ExpectedAgentDigest = toBytes(TRY(agent.Digest()));
  r.PairingID = TRY(randomHex(kPairingIDBytes));
  r.Nonce = TRY(base::RandomBytes(kNonceSize));
  r.CreatedAtUnix = base::UnixSeconds(now);
  // With a lifetime of 900 seconds, a request created at 1000 expires at 1900.
  r.ExpiresAtUnix = r.CreatedAtUnix + kRequestLifetimeSeconds;
  r.Version = kVersion;
  r.Admin = admin;
  // The proof covers this encoding, so the fields above must be set before it; a signed field
  // changed later would fail verification.
  const base::Bytes message = TRY(encodeRequestUnsigned(r));
  r.Proof =
      TRY(identity::SignProof(admin, admin_secrets, identity::kContextPairingRequest, message));
  return r;
}

base::Result<Confirmed> Confirm(base::WallTime now, const Request& request,
                                const Response& response, const identity::Secrets& admin_secrets) {
  now = orNow(now);
  const Digests d = TRY(verifyExchange(now, request, response));
  Confirmed out;
  out.confirmation.Version = kVersion;
  out.confirmation.ResponseDigest = toBytes(d.response);
  // Request digest first, then response digest: Complete rebuilds the transcript in this order,
  // and the confirmation would not verify if the two differed.
  const identity::Digest t = transcript({d.request, d.response});
  out.confirmation.Proof = TRY(
      identity::SignProof(request.Admin, admin_secrets, identity::kContextPairingConfirmation, t));
  out.record = TRY(recordFor(request.PairingID, state::kPairingPending, now, response.Agent,
                             response.Permissions));
  return out;
}

base::Result<state::PairingRecord> Complete(base::WallTime now, const Request& request,
                                            const Response& response,
                                            const Confirmation& confirmation,
                                            const Receipt& receipt) {
  now = orNow(now);
  const Digests d = TRY(verifyExchange(now, request, response));

  // The digest ties the confirmation to this response, so a second valid answer to the same
  // request is refused here, before the confirmation's proof is checked.
  if (confirmation.Version != kVersion || !sameDigest(confirmation.ResponseDigest, d.response)) {
    return base::Error("pairing confirmation does not match response");
  }
  const identity::Digest confirmed = transcript({d.request, d.response});
  if (auto st = identity::VerifyProof(request.Admin, identity::kContextPairingConfirmation,
                                      confirmed, confirmation.Proof);
      !st) {
    return base::Errorf("verify admin confirmation: %w", st.error());
  }

  // Hashed with its proof included, so the receipt acknowledges this signed confirmation and not
  // just its contents.
  const identity::Digest confirmation_digest =
      tls::cryptoutil::Sha256(TRY(codec::Marshal(confirmation)));
  if (receipt.Version != kVersion || !sameDigest(receipt.ConfirmationDigest, confirmation_digest)) {
    return base::Error("pairing receipt does not match confirmation");
  }
  // The request is bound indirectly, through the response and the confirmation, which both cover
  // its digest.
  const identity::Digest receipted = transcript({d.response, confirmation_digest});
  if (auto st = identity::VerifyProof(response.Agent, identity::kContextPairingReceipt, receipted,
                                      receipt.Proof);
      !st) {
    return base::Errorf("verify agent receipt: %w", st.error());
  }
  return recordFor(request.PairingID, state::kPairingPaired, now, response.Agent,
                   response.Permissions);
}

}  // namespace quarrix::pairing
