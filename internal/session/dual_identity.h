// The dual-identity proof that binds a session to both identity bundles,
// and the one call that opens every authenticated stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/session/connection.h"
#include "internal/session/info.h"

namespace quarrix::session {

inline constexpr std::string_view kDualProofLabel = "quarrix session dual identity proof v1";

// "required dual-identity session was not accepted". Every failed
// OpenAuthenticatedClient is this, with the failure as its cause.
extern const base::Error ErrDualIdentityRequired;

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
    return std::make_tuple(base::F(1, "version", &dualProofBinding::Version),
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
    return std::make_tuple(base::F(1, "version", &dualProofFrame::Version),
                           base::F(2, "profile", &dualProofFrame::Profile),
                           base::F(3, "role", &dualProofFrame::Role),
                           base::F(4, "proof", &dualProofFrame::Proof));
  }
};

// The hello exchange and the proofs on conn. On failure the Info is absent
// and the error is a refusal that Is ErrDualIdentityRequired and wraps the
// failure.
base::Result<Info> OpenAuthenticatedClient(const base::Context& ctx, Connection& conn,
                                           std::string_view stream_type,
                                           const identity::Bundle& admin,
                                           const identity::Secrets& secrets,
                                           const identity::Bundle& agent);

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

// True for each of the seven stream types.
bool RequiresDualIdentityProof(std::string_view stream_type);

// The cause of err when err itself (not an error wrapping it) is a refusal.
std::optional<base::Error> UnacceptedHandshakeCause(const base::Error& err);

}  // namespace quarrix::session
