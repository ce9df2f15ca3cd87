// The description of one authenticated session. The four session fields
// come from the handshake; the path fields are the caller's to fill.
#pragma once

#include <string>
#include <tuple>

#include "internal/base/record.h"

namespace quarrix::session {

struct Info {
  std::string PathState;
  std::string Transport;  // "relay-wss", "direct-tcp", ...
  std::string PathReason;
  std::string PathGeneration;
  std::string ParentSessionID;  // set for a logical stream
  std::string SessionID;        // 32 lowercase hex digits
  std::string Curve;            // negotiated key-exchange group
  std::string Profile;
  std::string StreamType;

  // Text keys in CBOR too: the record travels inside broker messages under
  // the same names as in JSON.
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    return base::FieldList(
        base::TF("path_state", "path_state", &Info::PathState, base::kOmitEmpty),
        base::TF("transport", "transport", &Info::Transport, base::kOmitEmpty),
        base::TF("path_reason", "path_reason", &Info::PathReason, base::kOmitEmpty),
        base::TF("path_generation", "path_generation", &Info::PathGeneration, base::kOmitEmpty),
        base::TF("parent_session_id", "parent_session_id", &Info::ParentSessionID,
                 base::kOmitEmpty),
        base::TF("SessionID", "SessionID", &Info::SessionID),
        base::TF("Curve", "Curve", &Info::Curve), base::TF("Profile", "Profile", &Info::Profile),
        base::TF("StreamType", "StreamType", &Info::StreamType));
  }
  bool operator==(const Info&) const = default;
};

}  // namespace quarrix::session
