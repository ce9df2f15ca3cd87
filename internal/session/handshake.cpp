/*
 * Opens a session from the admin side and derives its identifier. OpenClient completes the secure
 * handshake, sends a hello naming both identities, reads the acknowledgement, then has deriveInfo
 * hash both messages and feed the digest to the TLS exporter. The order matters: the exporter
 * belongs to the finished handshake, and the hash needs the acknowledgement. Changing the
 * encoding, prefixes or hash order changes the identifier, so both ends must agree on them. Errors
 * return at once and leave conn open.
 */
#include "internal/session/handshake.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"
#include "internal/session/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::session {

// These prefixes contain NUL bytes, which a string_view built from a bare literal would stop at.
// The sizes pin the explicit lengths: 18 characters and the closing NUL make 19, and 25 characters
// between two NULs make 27.
static_assert(kSessionPrefix.size() == 19 && kSessionPrefix.back() == '\0');
static_assert(kScopePrefix.size() == 27 && kScopePrefix.front() == '\0');
static_assert(kSessionProfile.size() == 55);

namespace {

// Hashed into the identifier, never sent.
struct sessionBinding {
  Hello hello;
  HelloAck ack;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "hello", &sessionBinding::hello),
                           base::F(2, "ack", &sessionBinding::ack));
  }
};

}  // namespace

bool IsStreamType(std::string_view stream_type) {
  return std::find(kStreamTypes.begin(), kStreamTypes.end(), stream_type) != kStreamTypes.end();
}

base::MonoTime stepDeadline(const base::Context& ctx, base::Duration limit) {
  base::MonoTime d = base::MonoClock::now() + limit;
  // With 2 seconds left on ctx and a limit of 15, the result is 2 seconds from now; without a
  // context deadline the limit stands.
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

base::Status handshake(const base::Context& ctx, Connection& conn) {
  const base::MonoTime deadline = stepDeadline(ctx, kStepTimeout);
  TRY(conn.SetDeadline(deadline));
  // The TLS layer times its handshake by the context, so the step's
  // deadline goes there too.
  auto [hctx, cancel] = base::WithDeadline(ctx, deadline);
  if (auto st = conn.HandshakeContext(hctx); !st) {
    return base::Errorf("secure channel handshake: %w", st.error());
  }
  return base::Ok();
}

base::Result<Hello> expectedHello(std::string_view stream_type, const identity::Bundle& admin,
                                  const identity::Bundle& agent) {
  if (!IsStreamType(stream_type)) return base::Error("unsupported stream type");
  const identity::Digest admin_digest = TRY(admin.Digest());
  const identity::Digest agent_digest = TRY(agent.Digest());
  // Nonce stays empty here because everything else follows from the arguments, while the nonce is
  // fresh for each session; newHello fills it in.
  Hello h;
  h.Version = 1;
  h.Profile = std::string(kSessionProfile);
  h.StreamType = std::string(stream_type);
  h.AdminSubject = admin.SubjectID;
  h.AgentSubject = agent.SubjectID;
  h.AdminInstance = admin.DeviceInstanceID;
  h.AgentInstance = agent.DeviceInstanceID;
  h.AdminBundleDigest = DigestBytes(admin_digest);
  h.AgentBundleDigest = DigestBytes(agent_digest);
  return h;
}

base::Result<Hello> newHello(std::string_view stream_type, const identity::Bundle& admin,
                             const identity::Bundle& agent) {
  Hello h = TRY(expectedHello(stream_type, admin, agent));
  h.Nonce = TRY(base::RandomBytes(kNonceSize));
  return h;
}

base::Result<Info> deriveInfo(const Connection& conn, uint16_t ack_version,
                              base::ByteView ack_nonce, const Hello& hello) {
  // The acknowledgement is rebuilt from the received version and nonce, so the identifier depends
  // on what each side contributed.
  sessionBinding binding{hello,
                         HelloAck{ack_version, base::Bytes(ack_nonce.begin(), ack_nonce.end())}};
  auto encoded = codec::Marshal(binding);
  if (!encoded) return base::Errorf("encode session binding: %w", encoded.error());

  tls::cryptoutil::Sha256Hasher h;
  h.Update(kSessionPrefix).Update(*encoded);
  // Without a scope nothing is appended, so a direct connection and a logical stream hash
  // different input even for equal messages.
  if (std::optional<std::string> scope = conn.SessionScope()) {
    h.Update(kScopePrefix).Update(*scope);
  }
  const tls::cryptoutil::Digest256 context = h.Final();

  const TLSState state = conn.ConnectionState();
  if (!state.ExportKeyingMaterial) {
    return base::Errorf("derive session id: %w", base::Error("no keying-material exporter"));
  }
  auto exported = state.ExportKeyingMaterial(kSessionIDLabel, context, 32);
  if (!exported) return base::Errorf("derive session id: %w", exported.error());
  if (exported->size() != 32) {
    return base::Errorf("derive session id: %w", base::Error("short exporter output"));
  }

  Info info;
  // Half of the 32 exported bytes become the identifier: 16 bytes give 32 hex digits.
  info.SessionID = base::HexEncode(base::ByteView(*exported).first(16));
  info.Curve = state.Group;
  info.Profile = hello.Profile;
  info.StreamType = hello.StreamType;
  return info;
}

base::Result<Info> OpenClient(const base::Context& ctx, Connection& conn,
                              std::string_view stream_type, const identity::Bundle& admin,
                              const identity::Bundle& agent) {
  TRY(handshake(ctx, conn));
  const Hello hello = TRY(newHello(stream_type, admin, agent));

  // A second deadline, counted from now: the handshake and this exchange may each take 15 seconds,
  // unless ctx ends earlier.
  const base::MonoTime deadline = stepDeadline(ctx, kStepTimeout);
  TRY(conn.SetDeadline(deadline));
  // Cleared on every way out; a cancelled ctx wakes a blocked frame.
  base::DeadlineGuard guard(conn, ctx, deadline);

  TRY(protocol::Write(conn, hello));
  HelloAck ack;
  TRY(protocol::Read(conn, ack));
  // The nonce is checked for length but not compared with the hello's, so an echoed one is
  // accepted.
  if (ack.Version != 1 || ack.Nonce.size() != kNonceSize) {
    return base::Error("invalid session hello acknowledgement");
  }
  Info info = TRY(deriveInfo(conn, ack.Version, ack.Nonce, hello));
  TRY(conn.SetDeadline(std::nullopt));
  return info;
}

}  // namespace quarrix::session
