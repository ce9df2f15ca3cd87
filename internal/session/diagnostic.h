// The session handshake (hello, acknowledgement, session identifier) and the
// diagnostic query that runs on a "diagnostic" stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/identity/types.h"
#include "internal/session/connection.h"
#include "internal/session/info.h"
#include "internal/transport/directtcp/direct.h"

namespace quarrix::session {

inline constexpr std::string_view kSessionProfile =
    "quarrix-v2-x25519mlkem768-ed25519-mldsa65-session-proof";

// The stream types, compared byte for byte.
inline constexpr std::array<std::string_view, 7> kStreamTypes = {
    "file",         "shell",          "diagnostic",       "tcp-forward",
    "owner-native", "path-selection", "privileged-action"};
bool IsStreamType(std::string_view stream_type);

// Every step of the session protocol is bounded by this, or by the
// context's earlier deadline.
inline constexpr base::Duration kStepTimeout = std::chrono::seconds(15);

inline constexpr size_t kNonceSize = 32;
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
    return std::make_tuple(base::F(1, "version", &Hello::Version),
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
    return std::make_tuple(base::F(1, "version", &HelloAck::Version),
                           base::F(2, "nonce", &HelloAck::Nonce));
  }
  bool operator==(const HelloAck&) const = default;
};

// Runs the admin side of the handshake on conn: the secure handshake, the
// hello and its acknowledgement, and the session identifier. Fills the four
// session fields of the Info. Never closes conn.
base::Result<Info> OpenClient(const base::Context& ctx, Connection& conn,
                              std::string_view stream_type, const identity::Bundle& admin,
                              const identity::Bundle& agent);

// The steps of OpenClient, for callers and tests that need them singly.
base::Status handshake(const base::Context& ctx, Connection& conn);
// now + limit, or ctx's deadline when that is earlier.
base::MonoTime stepDeadline(const base::Context& ctx, base::Duration limit);
base::Status setDeadline(const base::Context& ctx, base::Conn& conn, base::Duration limit);
base::Result<Hello> expectedHello(std::string_view stream_type, const identity::Bundle& admin,
                                  const identity::Bundle& agent);
base::Result<Hello> newHello(std::string_view stream_type, const identity::Bundle& admin,
                             const identity::Bundle& agent);
base::Result<Info> deriveInfo(const Connection& conn, uint16_t ack_version,
                              base::ByteView ack_nonce, const Hello& hello);

// Diagnostic query.

inline constexpr size_t kChallengeSize = 32;
inline constexpr std::string_view kMultiplexMarker{"Quarrix mux v1\0", 15};
inline constexpr std::string_view kPathMarker{"Quarrix path v1\0", 16};

inline constexpr std::string_view kCapabilityMultiplex = "quarrix-authenticated-multiplex/v1";
inline constexpr std::string_view kCapabilityICEQUICv1 = "quarrix-authenticated-ice-quic/v1";
inline constexpr std::string_view kCapabilityICEQUICv2 = "quarrix-authenticated-ice-quic/v2";
inline constexpr std::string_view kCapabilityICEQUICv3 = "quarrix-authenticated-ice-quic/v3";

struct DiagnosticRequest {
  base::Bytes Challenge;

  static constexpr auto Fields() {
    return std::make_tuple(base::F(1, "challenge", &DiagnosticRequest::Challenge));
  }
};

struct DiagnosticResponse {
  base::Bytes Challenge;
  int64_t AgentTime = 0;
  std::vector<std::string> Capabilities;
  std::optional<transport::directtcp::Offer> Direct;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::F(1, "challenge", &DiagnosticResponse::Challenge),
        base::F(2, "agent_time", &DiagnosticResponse::AgentTime),
        base::F(3, "capabilities", &DiagnosticResponse::Capabilities, base::kOmitEmpty),
        base::F(4, "direct", &DiagnosticResponse::Direct, base::kOmitEmpty));
  }
  bool operator==(const DiagnosticResponse&) const = default;
};

// One challenge and answer; the marker (possibly empty) overwrites the start
// of the challenge. Sets no deadline: callers bound the exchange.
base::Result<DiagnosticResponse> diagnosticQuery(base::Conn& conn, std::string_view marker);
// With the multiplex marker when multiplex is set, else unmarked.
base::Result<std::vector<std::string>> diagnosticChallenge(base::Conn& conn, bool multiplex);

// On the connection of an authenticated "diagnostic" session:
// the capability labels, asked with the multiplex marker;
base::Result<std::vector<std::string>> DiagnosticCapabilities(base::Conn& conn);
// the whole answer, asked with the path marker;
base::Result<DiagnosticResponse> DiagnosticTransport(base::Conn& conn);
// an unmarked round trip.
base::Status RunDiagnosticStreamClient(base::Conn& conn);

}  // namespace quarrix::session
