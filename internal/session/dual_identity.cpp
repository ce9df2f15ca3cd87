/*
 * Opens a stream in two stages: the hello exchange in OpenClient, then an exchange of signed
 * proofs in ProveClient. Both proofs cover one message that ties together the session identifier,
 * the stream type, both bundle digests and a value exported from the TLS connection. The admin
 * sends its frame first and then checks the agent's against the same message. A failure in either
 * stage leaves OpenAuthenticatedClient as a refusal that carries its cause, which
 * UnacceptedHandshakeCause can take out again.
 */
#include "internal/session/dual_identity.h"

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"
#include "internal/session/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::session {

constinit const base::Error ErrDualIdentityRequired{
    base::Sentinel{}, "required dual-identity session was not accepted"};

namespace {

// Marks an error as a refusal made here, holding the failure it refuses.
struct refusalDetail {
  base::Error cause;
};

// The result reads as the sentinel's text followed by the cause, matches both through base::Is,
// and carries the detail that marks it as made here.
base::Error Refusal(const base::Error& cause) {
  return base::Wrap(cause, ErrDualIdentityRequired.Message())
      .Tagged(ErrDualIdentityRequired)
      .WithDetail(refusalDetail{cause});
}

}  // namespace

bool RequiresDualIdentityProof(std::string_view stream_type) { return IsStreamType(stream_type); }

std::optional<base::Error> UnacceptedHandshakeCause(const base::Error& err) {
  // Only the refusal itself is looked through, never an error that wraps it.
  const auto* refusal = std::any_cast<refusalDetail>(err.Detail());
  if (refusal == nullptr) return std::nullopt;
  return refusal->cause;
}

base::Result<base::Bytes> dualProofMessage(const Connection& conn, const Info& info,
                                           const identity::Bundle& local,
                                           const identity::Bundle& peer) {
  // These checks come before any digest, export or signature, so an unsuitable session never gets
  // a proof.
  if (!IsStreamType(info.StreamType) || info.Profile != kSessionProfile ||
      info.Curve != kHybridGroup) {
    return base::Error("privileged session does not meet the dual-identity profile");
  }
  // The identifier must be 32 hex digits. 34 digits decode to 17 bytes and are refused, as is text
  // that does not decode.
  auto session_id = base::HexDecode(info.SessionID);
  if (!session_id || session_id->size() != 16) {
    return base::Error("invalid privileged session identifier");
  }
  // The local side must be the admin, because the binding below has a fixed slot for each role's
  // digest.
  if (local.Role != identity::kRoleAdmin || peer.Role != identity::kRoleAgent) {
    return base::Error("invalid session identity roles");
  }
  const identity::Digest admin_digest = TRY(local.Digest());
  const identity::Digest agent_digest = TRY(peer.Digest());

  // The exporter field is empty in this first pass because its value depends on the hash of the
  // other fields. It is filled in just before the final encoding.
  dualProofBinding binding{1,
                           info.Profile,
                           info.StreamType,
                           *session_id,
                           DigestBytes(admin_digest),
                           DigestBytes(agent_digest),
                           {}};
  const base::Bytes encoded_context = TRY(codec::Marshal(dualProofContext{binding}));
  // The hash is the context for the TLS export, so the exported 32 bytes depend on the session and
  // both identities as well as on the TLS connection.
  const tls::cryptoutil::Digest256 hash = tls::cryptoutil::Sha256(encoded_context);

  const TLSState state = conn.ConnectionState();
  if (!state.ExportKeyingMaterial) {
    return base::Errorf("derive session dual-identity binding: %w",
                        base::Error("no keying-material exporter"));
  }
  auto exported = state.ExportKeyingMaterial(kDualProofLabel, hash, 32);
  if (!exported) return base::Errorf("derive session dual-identity binding: %w", exported.error());

  binding.Exporter = std::move(*exported);
  return codec::Marshal(binding);
}

base::Status verifyDualProofFrame(std::string_view role, std::string_view context,
                                  base::ByteView message, const identity::Bundle& signer,
                                  const dualProofFrame& frame) {
  // The role is checked before the signature. An admin frame echoed back to the admin is refused
  // here, as it says "admin" where "agent" is expected.
  if (frame.Version != 1 || frame.Profile != kSessionProfile || frame.Role != role) {
    return base::Error("session dual-identity proof profile or role mismatch");
  }
  if (auto st = identity::VerifyProof(signer, context, message, frame.Proof); !st) {
    return base::Errorf("invalid %s session dual-identity proof: %w", role, st.error());
  }
  return base::Ok();
}

base::Status ProveClient(const base::Context& ctx, Connection& conn, const Info& info,
                         const identity::Bundle& local, const identity::Secrets& secrets,
                         const identity::Bundle& agent) {
  // One deadline covers the whole proof step, so a slow peer gets no new allowance for the read
  // after the write.
  const base::MonoTime deadline = stepDeadline(ctx, kStepTimeout);
  TRY(conn.SetDeadline(deadline));
  base::DeadlineGuard guard(conn, ctx, deadline);  // clears on every way out

  // The message is built once and used both to sign and to verify. The agent's proof therefore
  // passes only if it was made over the same bytes.
  const base::Bytes message = TRY(dualProofMessage(conn, info, local, agent));
  auto proof = identity::SignProof(local, secrets, identity::kContextSessionAdmin, message);
  if (!proof) return base::Errorf("sign Admin session identity proof: %w", proof.error());

  dualProofFrame mine{1, std::string(kSessionProfile), std::string(identity::kRoleAdmin),
                      std::move(*proof)};
  // The admin writes before it reads; if both sides waited to read first, neither would go on
  // until the deadline.
  TRY(protocol::Write(conn, mine));
  dualProofFrame theirs;
  TRY(protocol::Read(conn, theirs));
  return verifyDualProofFrame(identity::kRoleAgent, identity::kContextSessionAgent, message, agent,
                              theirs);
}

base::Result<Info> OpenAuthenticatedClient(const base::Context& ctx, Connection& conn,
                                           std::string_view stream_type,
                                           const identity::Bundle& admin,
                                           const identity::Secrets& secrets,
                                           const identity::Bundle& agent) {
  base::Result<Info> info = OpenClient(ctx, conn, stream_type, admin, agent);
  if (!info) return Refusal(info.error());
  // The Info from the hello is held back until the proofs succeed, so a caller never receives one
  // for an unproven session.
  if (auto st = ProveClient(ctx, conn, *info, admin, secrets, agent); !st) {
    return Refusal(st.error());
  }
  return info;
}

}  // namespace quarrix::session
