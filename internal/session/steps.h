// Steps of the session handshake, the diagnostic query and the dual-identity
// proof, shared by this package's files and tests only.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/session/connection.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/session/handshake.h"
#include "internal/session/info.h"

namespace quarrix::session {

inline constexpr size_t kNonceSize = 32;

inline base::Bytes DigestBytes(const identity::Digest& d) {
  return base::Bytes(d.begin(), d.end());
}
// Prefixes and label of the session identifier derivation.
inline constexpr std::string_view kSessionPrefix{"Quarrix session v1\0", 19};
inline constexpr std::string_view kScopePrefix{"\0quarrix logical stream v1\0", 27};
inline constexpr std::string_view kSessionIDLabel = "quarrix session id v1";

struct Hello {
  uint16_t Version = 0;
  std::string Profile;
  std::string StreamType;
  std::string AdminSubject;
  std::string AgentSubject;
  std::string AdminInstance;
  std::string AgentInstance;
  base::Bytes AdminBundleDigest;
  base::Bytes AgentBundleDigest;
  base::Bytes Nonce;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &Hello::Version),
                           base::F(2, "profile", &Hello::Profile),
                           base::F(3, "stream_type", &Hello::StreamType),
                           base::F(4, "admin_subject", &Hello::AdminSubject),
                           base::F(5, "agent_subject", &Hello::AgentSubject),
                           base::F(6, "admin_instance", &Hello::AdminInstance),
                           base::F(7, "agent_instance", &Hello::AgentInstance),
                           base::F(8, "admin_bundle_digest", &Hello::AdminBundleDigest),
                           base::F(9, "agent_bundle_digest", &Hello::AgentBundleDigest),
                           base::F(10, "nonce", &Hello::Nonce));
  }
  bool operator==(const Hello&) const = default;
};

struct HelloAck {
  uint16_t Version = 0;
  base::Bytes Nonce;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &HelloAck::Version),
                           base::F(2, "nonce", &HelloAck::Nonce));
  }
  bool operator==(const HelloAck&) const = default;
};

// The steps of OpenClient, for callers and tests that need them singly.
base::Status handshake(const base::Context& ctx, Connection& conn);
// now + limit, or ctx's deadline when that is earlier.
base::MonoTime stepDeadline(const base::Context& ctx, base::Duration limit);
base::Result<Hello> expectedHello(std::string_view stream_type, const identity::Bundle& admin,
                                  const identity::Bundle& agent);
base::Result<Hello> newHello(std::string_view stream_type, const identity::Bundle& admin,
                             const identity::Bundle& agent);
base::Result<Info> deriveInfo(const Connection& conn, uint16_t ack_version,
                              base::ByteView ack_nonce, const Hello& hello);


// One challenge and answer; the marker (possibly empty) overwrites the start
// of the challenge. Sets no deadline: callers bound the exchange.
base::Result<DiagnosticResponse> diagnosticQuery(base::Conn& conn, std::string_view marker);
// With the multiplex marker when multiplex is set, else unmarked.
base::Result<std::vector<std::string>> diagnosticChallenge(base::Conn& conn, bool multiplex);

inline constexpr std::string_view kDualProofLabel = "quarrix session dual identity proof v1";

// What both sides sign: the context's fields plus the exporter output.
struct dualProofBinding {
  uint16_t Version = 0;
  std::string Profile;
  std::string StreamType;
  base::Bytes SessionID;
  base::Bytes AdminBundleDigest;
  base::Bytes AgentBundleDigest;
  base::Bytes Exporter;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &dualProofBinding::Version),
                           base::F(2, "profile", &dualProofBinding::Profile),
                           base::F(3, "stream_type", &dualProofBinding::StreamType),
                           base::F(4, "session_id", &dualProofBinding::SessionID),
                           base::F(5, "admin_bundle_digest", &dualProofBinding::AdminBundleDigest),
                           base::F(6, "agent_bundle_digest", &dualProofBinding::AgentBundleDigest),
                           base::F(7, "exporter", &dualProofBinding::Exporter));
  }
};

// The binding without the exporter output, which is derived from its hash.
using dualProofContext = base::Projection<dualProofBinding, &dualProofBinding::Exporter>;

struct dualProofFrame {
  uint16_t Version = 0;
  std::string Profile;
  std::string Role;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &dualProofFrame::Version),
                           base::F(2, "profile", &dualProofFrame::Profile),
                           base::F(3, "role", &dualProofFrame::Role),
                           base::F(4, "proof", &dualProofFrame::Proof));
  }
};

// The admin's proof, then the check of the agent's, under the step deadline.
base::Status ProveClient(const base::Context& ctx, Connection& conn, const Info& info,
                         const identity::Bundle& local, const identity::Secrets& secrets,
                         const identity::Bundle& agent);

// The encoded binding both sides sign.
base::Result<base::Bytes> dualProofMessage(const Connection& conn, const Info& info,
                                           const identity::Bundle& local,
                                           const identity::Bundle& peer);

base::Status verifyDualProofFrame(std::string_view role, std::string_view context,
                                  base::ByteView message, const identity::Bundle& signer,
                                  const dualProofFrame& frame);

}  // namespace quarrix::session
