// The console's checks of a request and of the agent's response to it.
#include "internal/base/bytes.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/pairing/steps.h"

namespace quarrix::pairing {

namespace {

// Exact arithmetic: the window's fields come from a file, and wrapping
// int64 arithmetic would let an absurd window pass.
bool withinWindow(int64_t now, int64_t created, int64_t expires) {
  // With created 1000 and expires 1900, times 940 to 1899 pass and 1900 does not; expires 1901
  // fails at any time, since the window is then 901 seconds long.
  const __int128 t = now, c = created, e = expires;
  return t >= c - kClockSkewSeconds && t < e && e - c <= kRequestLifetimeSeconds;
}

}  // namespace

bool sameDigest(base::ByteView got, base::ByteView want) {
  // The size test comes first because the field is a byte string of any length, and an empty or
  // short one must not match.
  return got.size() == kDigestSize && base::ConstantTimeEqual(got, want);
}

base::Result<base::Bytes> encodeRequestUnsigned(const Request& r) {
  // The projection leaves out Proof, since a signature cannot cover itself. Signer and checker
  // must get identical bytes from the same field values.
  return codec::Marshal(base::Projection<Request, &Request::Proof>{r});
}

base::Result<base::Bytes> encodeResponseUnsigned(const Response& r) {
  return codec::Marshal(base::Projection<Response, &Response::Proof>{r});
}

base::Result<base::Bytes> verifyRequest(base::WallTime now, const Request& request,
                                        const identity::Bundle& agent) {
  if (request.Version != kVersion || request.Nonce.size() != kNonceSize ||
      request.PairingID.empty() || request.Admin.Role != identity::kRoleAdmin) {
    return base::Error("invalid pairing request");
  }
  if (!withinWindow(base::UnixSeconds(now), request.CreatedAtUnix, request.ExpiresAtUnix)) {
    return base::Error("pairing request expired or has invalid validity");
  }
  if (request.Admin.Namespace != agent.Namespace) {
    return base::Error("pairing namespace mismatch");
  }
  const identity::Digest agent_digest = TRY(agent.Digest());
  // Ties the request to this exact agent bundle, where the namespace test above ties it only to a
  // group.
  if (!sameDigest(request.ExpectedAgentDigest, agent_digest)) {
    return base::Error("pairing request targets another agent");
  }
  // The signature is checked over a fresh encoding of the parsed fields.
  const base::Bytes message = TRY(encodeRequestUnsigned(request));
  if (auto st = identity::VerifyProof(request.Admin, identity::kContextPairingRequest, message,
                                      request.Proof);
      !st) {
    return base::Errorf("verify admin request: %w", st.error());
  }
  // Proof is included this time, so the request digest also covers the console's signature.
  return codec::Marshal(request);
}

base::Status verifyResponse(const Response& response, base::ByteView request_digest) {
  if (response.Version != kVersion || response.AgentNonce.size() != kNonceSize ||
      response.Profile != kProfile || !sameDigest(response.RequestDigest, request_digest)) {
    return base::Error("invalid pairing response");
  }
  // The bundle must prove valid before its keys are used to check the proof below.
  TRY(response.Agent.Validate(base::WallClock::now()));
  const base::Bytes message = TRY(encodeResponseUnsigned(response));
  // The agent signs a hash over the request digest and its own message, so a proof made for one
  // request does not verify for another.
  const identity::Digest t = transcript({request_digest, message});
  if (auto st = identity::VerifyProof(response.Agent, identity::kContextPairingResponse, t,
                                      response.Proof);
      !st) {
    return base::Errorf("verify agent response: %w", st.error());
  }
  return base::Ok();
}

}  // namespace quarrix::pairing
