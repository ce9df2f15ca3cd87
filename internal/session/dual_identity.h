// The dual-identity proof that binds a session to both identity bundles,
// and the one call that opens every authenticated stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/session/connection.h"
#include "internal/session/info.h"

namespace quarrix::session {

// "required dual-identity session was not accepted". Every failed
// OpenAuthenticatedClient is this, with the failure as its cause.
extern const base::Error ErrDualIdentityRequired;

// The hello exchange and the proofs on conn. On failure the Info is absent
// and the error is a refusal that Is ErrDualIdentityRequired and wraps the
// failure.
base::Result<Info> OpenAuthenticatedClient(const base::Context& ctx, Connection& conn,
                                           std::string_view stream_type,
                                           const identity::Bundle& admin,
                                           const identity::Secrets& secrets,
                                           const identity::Bundle& agent);

// True for each of the seven stream types.
bool RequiresDualIdentityProof(std::string_view stream_type);

// The cause of err when err itself (not an error wrapping it) is a refusal.
std::optional<base::Error> UnacceptedHandshakeCause(const base::Error& err);

}  // namespace quarrix::session
