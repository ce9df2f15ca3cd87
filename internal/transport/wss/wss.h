// The client side of the relay WebSocket carrier. Dial opens a WebSocket to
// the relay over TLS 1.3 with a bearer token, waits for the relay's
// rendezvous marker and returns the byte stream to the other side, over
// which the console runs its own TLS and session protocol end to end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/conn.h"
#include "internal/base/record.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::transport::wss {

inline constexpr std::string_view kSubprotocol = "quarrix-relay-v1";
inline constexpr std::string_view kPairedMarker = "Quarrix-Paired-v1\n";
inline constexpr std::string_view kRotateMarker = "Quarrix-Rotate-v1\n";
inline constexpr size_t kMarkerSize = 18;
inline constexpr size_t kMinTokenSize = 32;
inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kDefaultRendezvousTimeout = std::chrono::seconds(30);

struct DialOptions {
  bool Standby = false;  // ask for a standby lease; honoured only with Role "agent"
  bool Direct = false;   // ignore the environment's proxy settings
  std::string URL;       // wss://host[:port]/v1/connect
  std::string Route;
  std::string Role;   // "admin" or "agent"
  std::string Token;  // bearer token of the route, at least 32 bytes
  // Relay TLS settings; required. An empty server name takes the URL's host;
  // the minimum version is raised to TLS 1.3.
  std::optional<tls::tlsclient::Options> TLS;
  base::Duration HandshakeTimeout{};   // TLS, response header and upgrade; 0: 15 s
  base::Duration RendezvousTimeout{};  // the wait for the marker; 0: 30 s
  base::DialFunc DialContext;          // empty: the system's TCP dialing
  // Roots that verify an https:// proxy; nullptr: the system's.
  std::shared_ptr<const tls::tlsclient::RootPool> ProxyRoots;
};

// Opens the carrier. The connection's addresses are those of the TCP
// connection that carried the upgrade (to the proxy when one is used).
base::Result<std::unique_ptr<base::Conn>> Dial(const base::Context& ctx, const DialOptions& opts);

// "relay standby lease rotated"
extern const base::Error ErrStandbyRotated;

// Every refused upgrade carries this tag, so Is(err, ErrHTTPStatus) finds it
// however it was wrapped; AsHTTPStatusError recovers the details.
extern const base::Error ErrHTTPStatus;

// The relay answered the upgrade with something other than a valid 101.
struct HTTPStatusError {
  int StatusCode = 0;
  base::Error Err;

  // "relay rejected WebSocket upgrade with HTTP %d: %v"
  std::string Error() const;
  const base::Error& Unwrap() const { return Err; }
  // The error value: Error() as its message, Err as its cause, tagged
  // ErrHTTPStatus, carrying this record as its detail.
  base::Error AsError() const;
};

// The HTTPStatusError inside err (itself or wrapped), if any.
std::optional<HTTPStatusError> AsHTTPStatusError(const base::Error& err);

// The record of the relay's presence endpoint.
struct Presence {
  int Version = 0;
  std::string State;       // "online", "offline" or "unknown"
  std::string LastSeenAt;  // RFC 3339, may be empty

  static constexpr auto Fields() {
    return base::FieldList(base::J("version", &Presence::Version),
                           base::J("state", &Presence::State),
                           base::J("last_seen_at", &Presence::LastSeenAt, base::kJSONOmitEmpty));
  }
  bool operator==(const Presence&) const = default;
};

}  // namespace quarrix::transport::wss
