// The agent's side of the hello, the session identifier and the proofs.
#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing::agentdetail {

using agentwire::Hello;
using agentwire::HelloAck;

namespace {

base::Bytes DigestOf(const identity::Bundle& b) {
  auto d = b.Digest();
  return d ? base::Bytes(d->begin(), d->end()) : base::Bytes();
}

// Exact, case-sensitive match against the fixed list. CheckHello runs it before Authorize, so a
// name outside the list is reported as unknown rather than as not granted.
bool KnownStreamType(std::string_view t) {
  return std::find(std::begin(agentwire::kStreamTypes), std::end(agentwire::kStreamTypes), t) !=
         std::end(agentwire::kStreamTypes);
}

// The device's own rule for which streams a paired admin may open.
base::Status Authorize(const AgentGrant& g, std::string_view type) {
  // The window is half-open: with not_before 100 and not_after 200, a hello at 100 or 199 passes
  // and one at 200 is refused. The bounds are ignored for a direct pairing.
  if (g.delegated) {
    const int64_t now = base::UnixSeconds(base::WallClock::now());
    if (now < g.not_before || now >= g.not_after) {
      return base::Error("agent: delegation outside its window");
    }
  }
  // Denied unless a rule below grants the type, so a type added to kStreamTypes stays refused
  // until it gets a line here. owner-native and privileged-action are closed to delegated admins
  // whatever else their grant holds; the latter needs no other field.
  bool allowed = false;
  if (type == "file") allowed = !g.file_roots.empty();
  if (type == "shell") allowed = g.shell;
  if (type == "diagnostic" || type == "path-selection") allowed = g.diagnostic;
  if (type == "tcp-forward") allowed = !g.tcp_targets.empty();
  if (type == "owner-native") allowed = !g.owner_account.empty() && !g.delegated;
  if (type == "privileged-action") allowed = !g.delegated;
  if (!allowed) return base::Errorf("agent: stream type %s not granted", type);
  return base::Ok();
}

// The hello must name this pairing exactly.
base::Status CheckHello(const Hello& h, const AgentOptions& opts, const AgentFaults& faults) {
  if (faults.revoked) return base::Error("agent: pairing revoked");
  if (h.version != 1 || h.profile != agentwire::kProfile) {
    return base::Error("agent: hello version or profile refused");
  }
  if (!KnownStreamType(h.stream_type)) return base::Error("agent: unknown stream type");
  // Subject, instance and bundle digest must all agree, so a hello that names the right device but
  // carries the digest of a different bundle is refused.
  if (h.admin_subject != opts.admin.SubjectID || h.admin_instance != opts.admin.DeviceInstanceID ||
      h.admin_digest != DigestOf(opts.admin)) {
    return base::Error("agent: hello names another admin");
  }
  if (h.agent_subject != opts.identity.SubjectID ||
      h.agent_instance != opts.identity.DeviceInstanceID ||
      h.agent_digest != DigestOf(opts.identity)) {
    return base::Error("agent: hello names another agent");
  }
  if (h.nonce.size() != 32) return base::Error("agent: hello nonce is not 32 bytes");
  // Without a grant in the faults, every known stream type is accepted here.
  if (faults.grant) TRY(Authorize(*faults.grant, h.stream_type));
  return base::Ok();
}

base::Result<base::Bytes> Export(const agentwire::Exporter& exporter, std::string_view label,
                                 base::ByteView context) {
  // An exporter is a plain callback, so its output length is checked again. Callers rely on 32
  // bytes: Authenticate takes the first 16 of them as the session identifier.
  base::Bytes out = TRY(exporter(label, context, 32));
  if (out.size() != 32) return base::Error("agent: short exporter output");
  return out;
}

// The message both sides sign for one session identifier.
base::Result<base::Bytes> ProofMessage(const agentwire::Exporter& exporter,
                                       const std::string& stream_type, base::ByteView session_id,
                                       const AgentOptions& opts) {
  // The binding is marshalled twice. The first pass leaves the exporter field unset, and its
  // SHA-256 becomes the exporter's context; the second pass includes the exported value. The
  // signed message is thereby tied both to the fields and to the TLS session. The admin digest
  // comes before the agent digest, and both sides must keep that order to sign the same bytes.
  agentwire::ProofBinding b{1,
                            std::string(agentwire::kProfile),
                            stream_type,
                            base::Bytes(session_id.begin(), session_id.end()),
                            DigestOf(opts.admin),
                            DigestOf(opts.identity),
                            std::nullopt};
  const base::Bytes context = TRY(codec::Marshal(b));
  const auto hash = tls::cryptoutil::Sha256(context);
  b.exporter = TRY(Export(exporter, agentwire::kProofLabel, hash));
  return codec::Marshal(b);
}

base::Error Fault(std::string_view step) { return base::Errorf("agent: fault at %s", step); }

}  // namespace

// Whatever arrives is thrown away; the loop leaves only when Read stops succeeding, so something
// else has to end the connection.
void Stall(base::Conn& conn) {
  base::Bytes buf(4096);
  while (conn.Read(buf)) {
  }
}

base::Result<AgentSession> Authenticate(base::Conn& conn, const agentwire::Exporter& exporter,
                                        const std::optional<std::string>& scope,
                                        const std::string& group, const AgentOptions& opts,
                                        const AgentFaults& faults) {
  // Closing is tested before stalling, so it wins when both name the same step. A stall also
  // returns true once the stream has ended, which makes the caller leave with an error instead of
  // continuing on a dead connection.
  auto strike = [&](AgentStep step) -> bool {
    if (faults.close_at == step) return true;
    if (faults.stall_at == step) {
      Stall(conn);
      return true;
    }
    return false;
  };

  if (strike(AgentStep::kAfterTLS)) return Fault("tls");
  Hello hello;
  if (auto st = protocol::Read(conn, hello); !st) {
    return base::Errorf("agent: read hello: %w", st.error());
  }
  TRY(CheckHello(hello, opts, faults));
  if (strike(AgentStep::kAfterHello)) return Fault("hello");

  // Only the faults move these values away from version 1 and a fresh 32-byte nonce. An echoed
  // nonce takes precedence over a requested nonce size.
  HelloAck ack{faults.ack_version.value_or(1), {}};
  if (faults.ack_echo_nonce) {
    ack.nonce = hello.nonce;
  } else {
    ack.nonce = TRY(base::RandomBytes(faults.ack_nonce_size.value_or(32)));
  }
  if (faults.ack_extra_key) {
    // The extra key goes out on the wire only. The binding below is still built from ack, so the
    // session identifier does not cover key 3.
    TRY(protocol::Write(conn, agentwire::HelloAckExtra{ack.version, ack.nonce, "extra"}));
  } else {
    TRY(protocol::Write(conn, ack));
  }

  // The identifier: the exporter over a hash of both records (and the scope).
  const base::Bytes binding = TRY(codec::Marshal(agentwire::Binding{hello, ack}));
  // The hash input is prefix, binding, then for a logical stream the scope prefix and the scope.
  // Binding both nonces makes the identifier depend on fresh input from each side, and the scope
  // separates logical streams from their parent and from each other.
  tls::cryptoutil::Sha256Hasher hasher;
  hasher.Update(agentwire::kSessionPrefix).Update(binding);
  if (scope) hasher.Update(agentwire::kScopePrefix).Update(*scope);
  const auto context = hasher.Final();
  const base::Bytes exported = TRY(Export(exporter, agentwire::kSessionIDLabel, context));
  // A view into exported, which has to outlive it. Sixteen of the 32 bytes are kept, so the hex
  // form in AgentSession has 32 characters.
  const base::ByteView session_id = base::ByteView(exported).first(16);

  const base::Bytes message = TRY(ProofMessage(exporter, hello.stream_type, session_id, opts));

  agentwire::ProofFrame admin_frame;
  if (auto st = protocol::Read(conn, admin_frame); !st) {
    return base::Errorf("agent: read admin proof: %w", st.error());
  }
  if (admin_frame.version != 1 || admin_frame.profile != agentwire::kProfile ||
      admin_frame.role != "admin") {
    return base::Error("agent: admin proof frame refused");
  }
  // The admin is verified before the agent signs anything, so a peer that fails here never
  // receives an agent proof. The context label keeps the two roles apart, since both sign the same
  // message.
  if (auto st =
          identity::VerifyProof(opts.admin, agentwire::kAdminContext, message, admin_frame.proof);
      !st) {
    return base::Errorf("agent: admin proof: %w", st.error());
  }
  if (strike(AgentStep::kAfterAdminProof)) return Fault("admin proof");

  base::Bytes signed_message = message;
  std::string_view signing_context = agentwire::kAgentContext;
  if (faults.bad_proof == AgentBadProof::kWrongContext) signing_context = agentwire::kAdminContext;
  if (faults.bad_proof == AgentBadProof::kOtherSession) {
    // A random identifier of the usual 16 bytes keeps the message well formed, so the proof is
    // wrong only in the session it names.
    const base::Bytes other = TRY(base::RandomBytes(16));
    signed_message = TRY(ProofMessage(exporter, hello.stream_type, other, opts));
  }
  identity::ProofSet proof =
      TRY(identity::SignProof(opts.identity, opts.secrets, signing_context, signed_message));
  // These overrides change the frame's fields alone; the signature inside still covers the regular
  // version and profile.
  agentwire::ProofFrame mine{faults.proof_version.value_or(1),
                             faults.proof_profile.value_or(std::string(agentwire::kProfile)),
                             faults.proof_role.value_or("agent"), std::move(proof)};
  TRY(protocol::Write(conn, mine));

  // The exporter member is left empty here.
  return AgentSession{hello.stream_type, base::HexEncode(session_id), scope, group};
}

}  // namespace quarrix::testing::agentdetail
