// The console's checks of a request and of the agent's response to it.
#include "internal/base/bytes.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/pairing/steps.h"

namespace quarrix::pairing {

namespace {

struct requestUnsigned {
  uint16_t Version = 0;
  std::string PairingID;
  int64_t CreatedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  identity::Bundle Admin;
  base::Bytes ExpectedAgentDigest;
  base::Bytes Nonce;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = requestUnsigned;
    return std::make_tuple(F(1, "", &R::Version, kNoJSON), F(2, "", &R::PairingID, kNoJSON),
                           F(3, "", &R::CreatedAtUnix, kNoJSON),
                           F(4, "", &R::ExpiresAtUnix, kNoJSON), F(5, "", &R::Admin, kNoJSON),
                           F(6, "", &R::ExpectedAgentDigest, kNoJSON),
                           F(7, "", &R::Nonce, kNoJSON));
  }
};

struct responseUnsigned {
  uint16_t Version = 0;
  base::Bytes RequestDigest;
  identity::Bundle Agent;
  state::Permission Permissions;
  std::string Profile;
  base::Bytes AgentNonce;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = responseUnsigned;
    return std::make_tuple(F(1, "", &R::Version, kNoJSON), F(2, "", &R::RequestDigest, kNoJSON),
                           F(3, "", &R::Agent, kNoJSON), F(4, "", &R::Permissions, kNoJSON),
                           F(5, "", &R::Profile, kNoJSON), F(6, "", &R::AgentNonce, kNoJSON));
  }
};

// Exact arithmetic: the window's fields come from a file, and wrapping
// int64 arithmetic would let an absurd window pass.
bool withinWindow(int64_t now, int64_t created, int64_t expires) {
  const __int128 t = now, c = created, e = expires;
  return t >= c - kClockSkewSeconds && t < e && e - c <= kRequestLifetimeSeconds;
}

bool sameDigest(base::ByteView got, base::ByteView want) {
  return got.size() == kDigestSize && base::ConstantTimeEqual(got, want);
}

}  // namespace

base::Result<base::Bytes> encodeRequestUnsigned(const Request& r) {
  return codec::Marshal(requestUnsigned{r.Version, r.PairingID, r.CreatedAtUnix, r.ExpiresAtUnix,
                                        r.Admin, r.ExpectedAgentDigest, r.Nonce});
}

base::Result<base::Bytes> encodeResponseUnsigned(const Response& r) {
  return codec::Marshal(responseUnsigned{r.Version, r.RequestDigest, r.Agent, r.Permissions,
                                         r.Profile, r.AgentNonce});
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
  if (!sameDigest(request.ExpectedAgentDigest, agent_digest)) {
    return base::Error("pairing request targets another agent");
  }
  const base::Bytes message = TRY(encodeRequestUnsigned(request));
  if (auto st = identity::VerifyProof(request.Admin, identity::kContextPairingRequest, message,
                                      request.Proof);
      !st) {
    return base::Errorf("verify admin request: %w", st.error());
  }
  return codec::Marshal(request);
}

base::Status verifyResponse(const Response& response, base::ByteView request_digest) {
  if (response.Version != kVersion || response.AgentNonce.size() != kNonceSize ||
      response.Profile != kProfile || !sameDigest(response.RequestDigest, request_digest)) {
    return base::Error("invalid pairing response");
  }
  TRY(response.Agent.Validate(base::WallClock::now()));
  const base::Bytes message = TRY(encodeResponseUnsigned(response));
  const identity::Digest t = transcript({request_digest, message});
  if (auto st = identity::VerifyProof(response.Agent, identity::kContextPairingResponse, t,
                                      response.Proof);
      !st) {
    return base::Errorf("verify agent response: %w", st.error());
  }
  return base::Ok();
}

}  // namespace quarrix::pairing
