// The session handshake that opens every stream: the secure channel, the
// hello and its acknowledgement, and the session identifier.
#pragma once

#include <array>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/protocol/stream_types.h"
#include "internal/session/connection.h"
#include "internal/session/info.h"

namespace quarrix::session {

inline constexpr std::string_view kSessionProfile =
    "quarrix-v2-x25519mlkem768-ed25519-mldsa65-session-proof";

// The stream types, compared byte for byte.
using protocol::kStreamTypes;
bool IsStreamType(std::string_view stream_type);

// Every step of the session protocol is bounded by this, or by the
// context's earlier deadline.
inline constexpr base::Duration kStepTimeout = std::chrono::seconds(15);

// Runs the admin side of the handshake on conn: the secure handshake, the
// hello and its acknowledgement, and the session identifier. Fills the four
// session fields of the Info. Never closes conn.
base::Result<Info> OpenClient(const base::Context& ctx, Connection& conn,
                              std::string_view stream_type, const identity::Bundle& admin,
                              const identity::Bundle& agent);

}  // namespace quarrix::session
