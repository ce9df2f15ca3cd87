/*
 * Turns dial settings into a byte stream already paired with the peer on the relay. Dial validates
 * its options, fills in defaults, connects over TLS and hands the carrier to UpgradeAndRendezvous,
 * which upgrades it to a WebSocket and then blocks until the relay sends a marker. The handshake
 * timeout covers connecting and upgrading; the rendezvous timeout starts only once the upgrade has
 * succeeded. Failure after the upgrade closes the connection before the error is returned.
 */
#include "internal/transport/wss/wss.h"

#include <array>

#include "internal/base/scope.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"
#include "internal/transport/wss/dial_internal.h"
#include "internal/transport/wss/websocket.h"

namespace quarrix::transport::wss {

// constinit makes both sentinels ready before any dynamic initialiser runs, so other static
// objects can refer to them.
constinit const base::Error ErrStandbyRotated{base::Sentinel{}, "relay standby lease rotated"};
constinit const base::Error ErrHTTPStatus{base::Sentinel{}, "relay rejected WebSocket upgrade"};

namespace {

namespace tlsclient = tls::tlsclient;
namespace httpproxy = transport::httpproxy;

struct Endpoint {
  std::string host;      // the Host header: host and port as written
  std::string hostname;  // the default TLS server name
  std::string address;   // host:port to reach
  std::string target;    // path and query of the request
};

// The path must match exactly, while a query is kept. With hostname relay, no port and query a=1,
// the address becomes relay:443 and the target /v1/connect?a=1.
base::Result<Endpoint> CheckURL(std::string_view url) {
  auto u = httpproxy::ParseURL(url);
  if (!u || u->scheme != "wss" || u->hostname.empty() || u->path != "/v1/connect") {
    return base::Error("relay URL must be wss://host/v1/connect");
  }
  Endpoint e;
  e.host = u->host;
  e.hostname = u->hostname;
  e.address = base::JoinHostPort(u->hostname, u->port.empty() ? "443" : u->port);
  e.target = u->path;
  if (!u->raw_query.empty()) e.target += "?" + u->raw_query;
  return e;
}

}  // namespace

std::string HTTPStatusError::Error() const {
  return base::Sprintf("relay rejected WebSocket upgrade with HTTP %d: %v", StatusCode, Err);
}

// %w keeps the cause in the chain, the tag lets callers match ErrHTTPStatus, and the attached copy
// is what AsHTTPStatusError gets back.
base::Error HTTPStatusError::AsError() const {
  return base::Errorf("relay rejected WebSocket upgrade with HTTP %d: %w", StatusCode, Err)
      .Tagged(ErrHTTPStatus)
      .WithDetail(*this);
}

std::optional<HTTPStatusError> AsHTTPStatusError(const base::Error& err) {
  return base::As<HTTPStatusError>(err);
}

namespace detail {

// upgrade_ctx bounds the upgrade alone; ctx governs the wait for the marker, which may outlast it.
base::Result<std::unique_ptr<base::Conn>> UpgradeAndRendezvous(
    const base::Context& ctx, const base::Context& upgrade_ctx, std::unique_ptr<base::Conn> carrier,
    const DialOptions& opts, std::string_view host, std::string_view target) {
  UpgradeRequest req;
  req.host = std::string(host);
  req.target = std::string(target);
  req.subprotocol = std::string(kSubprotocol);
  req.headers = {{"Authorization", "Bearer " + opts.Token},
                 {"X-Quarrix-Route", opts.Route},
                 {"X-Quarrix-Role", opts.Role}};
  if (opts.Standby && opts.Role == "agent")
    req.headers.emplace_back("X-Quarrix-Standby", "lease-v1");

  auto upgraded = Upgrade(upgrade_ctx, std::move(carrier), req);
  if (!upgraded) {
    // Nonzero means the server answered, which includes a 101 whose handshake fields were invalid;
    // such a reply is reported as HTTP 101. Zero covers carrier and context failures.
    if (upgraded.error().status != 0) {
      return HTTPStatusError{upgraded.error().status, upgraded.error().err}.AsError();
    }
    return base::Errorf("connect to relay: %w", upgraded.error().err);
  }
  std::unique_ptr<WebSocketConn> ws = std::move(*upgraded);
  if (ws->Subprotocol() != kSubprotocol) {
    base::IgnoreError(ws->CloseWith(1008, "subprotocol required"));
    return base::Error("relay did not negotiate required subprotocol");
  }

  // Set before the watcher is registered: in the reverse order this deadline could overwrite the
  // expired one that a cancellation had just put in place.
  if (base::Status s = ws->SetReadDeadline(base::MonoClock::now() + opts.RendezvousTimeout); !s) {
    base::IgnoreError(ws->Close());
    return base::Errorf("set rendezvous deadline: %w", s.error());
  }
  std::array<uint8_t, kMarkerSize> marker{};
  base::Status got;
  {
    // An ended context fails the pending read at once.
    base::Context::AfterFuncHandle watcher =
        ctx.AfterFunc([c = ws.get()] { base::IgnoreError(c->SetReadDeadline(base::MonoTime{})); });
    // Takes exactly the marker's bytes, even if they arrive over several messages. Payload that
    // follows directly stays in the stream for the caller's first Read.
    got = base::ReadFull(*ws, marker);
    watcher.Stop();
  }
  if (!got) {
    base::IgnoreError(ws->Close());
    return base::Errorf("wait for relay rendezvous: %w", got.error());
  }
  std::string_view m = base::AsString(marker);
  // Rotation counts only for a standby agent; anyone else who receives this marker falls through
  // to the invalid marker error.
  if (m == kRotateMarker && opts.Standby && opts.Role == "agent") {
    base::IgnoreError(ws->Close());
    if (auto e = ctx.Err()) return *e;
    return ErrStandbyRotated;
  }
  if (m == kPairedMarker) {
    // The context may have ended just as the marker arrived, so success is checked against it once
    // more.
    if (auto e = ctx.Err()) {
      base::IgnoreError(ws->Close());
      return base::Errorf("wait for relay rendezvous: %w", *e);
    }
    // Left in place, the rendezvous deadline would later expire during an ordinary Read and fail
    // the whole connection.
    if (base::Status s = ws->SetReadDeadline(std::nullopt); !s) {
      base::IgnoreError(ws->Close());
      return base::Errorf("clear rendezvous deadline: %w", s.error());
    }
    return std::unique_ptr<base::Conn>(std::move(ws));
  }
  base::IgnoreError(ws->Close());
  return base::Error("relay returned an invalid rendezvous marker");
}

}  // namespace detail

base::Result<std::unique_ptr<base::Conn>> Dial(const base::Context& ctx, const DialOptions& in) {
  DialOptions opts = in;
  if (opts.HandshakeTimeout == base::Duration::zero()) {
    opts.HandshakeTimeout = kDefaultHandshakeTimeout;
  }
  if (opts.RendezvousTimeout == base::Duration::zero()) {
    opts.RendezvousTimeout = kDefaultRendezvousTimeout;
  }
  Endpoint ep = TRY(CheckURL(opts.URL));
  // Checked before any connection is made; TLS must be set because it is dereferenced just below.
  if (opts.Route.empty() || (opts.Role != "admin" && opts.Role != "agent") ||
      opts.Token.size() < kMinTokenSize || !opts.TLS) {
    return base::Error("incomplete WSS dial configuration");
  }
  tlsclient::Options tls = *opts.TLS;
  // Raises a lower minimum to TLS 1.3 and keeps a stricter one, working on a copy of the caller's
  // options.
  if (static_cast<int>(tls.min_version) < static_cast<int>(tlsclient::Version::kTLS13)) {
    tls.min_version = tlsclient::Version::kTLS13;
  }
  if (tls.server_name.empty()) tls.server_name = ep.hostname;

  // One budget is shared by connect, TLS and upgrade: of 10 seconds, a connect that takes 7 leaves
  // 3 for the upgrade.
  auto [upgrade_ctx, release] = base::WithTimeout(ctx, opts.HandshakeTimeout);
  base::ScopeExit release_on_return([&] { release(); });

  // Through the environment's proxy unless Direct is set or the relay is
  // on loopback.
  auto carrier = httpclient::Connect(upgrade_ctx, "https", ep.address,
                                     httpclient::ConnectOptions{.Dial = opts.DialContext,
                                                                .Direct = opts.Direct,
                                                                .ProxyRoots = opts.ProxyRoots,
                                                                .TLS = tls});
  if (!carrier) return base::Errorf("connect to relay: %w", carrier.error());
  return detail::UpgradeAndRendezvous(ctx, upgrade_ctx, std::move(*carrier), opts, ep.host,
                                      ep.target);
}

}  // namespace quarrix::transport::wss
