// The diagnostic query that runs on a "diagnostic" stream.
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
#include "internal/session/direct_offer.h"
#include "internal/session/handshake.h"

namespace quarrix::session {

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
    return base::FieldList(base::F(1, "challenge", &DiagnosticRequest::Challenge));
  }
};

struct DiagnosticResponse {
  base::Bytes Challenge;
  int64_t AgentTime = 0;
  std::vector<std::string> Capabilities;
  std::optional<DirectOffer> Direct;

  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "challenge", &DiagnosticResponse::Challenge),
        base::F(2, "agent_time", &DiagnosticResponse::AgentTime),
        base::F(3, "capabilities", &DiagnosticResponse::Capabilities, base::kOmitEmpty),
        base::F(4, "direct", &DiagnosticResponse::Direct, base::kOmitEmpty));
  }
  bool operator==(const DiagnosticResponse&) const = default;
};

// On the connection of an authenticated "diagnostic" session:
// the capability labels, asked with the multiplex marker;
base::Result<std::vector<std::string>> DiagnosticCapabilities(base::Conn& conn);
// the whole answer, asked with the path marker;
base::Result<DiagnosticResponse> DiagnosticTransport(base::Conn& conn);
// an unmarked round trip.
base::Status RunDiagnosticStreamClient(base::Conn& conn);

}  // namespace quarrix::session
