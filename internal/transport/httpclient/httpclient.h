// The outbound HTTP(S) layer every client of an outside HTTP service shares:
// Connect makes the connection to an origin (TCP through a given dialer,
// the environment's proxy with CONNECT unless told otherwise, then TLS),
// and Exchange runs one request and reads its answer over any connection,
// the body always through a limit. Nothing here follows a redirect: the
// caller sees the 3xx answer and decides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::transport::httpclient {

struct ConnectOptions {
  base::DialFunc Dial;  // empty: the system's TCP dialing
  bool Direct = false;  // ignore the environment's proxy settings
  // Roots that verify an https:// proxy; nullptr: the system's.
  std::shared_ptr<const tls::tlsclient::RootPool> ProxyRoots;
  // The origin's TLS; nullopt speaks plain HTTP to it.
  std::optional<tls::tlsclient::Options> TLS;
  // Bounds the origin's TLS handshake besides ctx; 0: ctx alone.
  base::Duration TLSHandshakeTimeout{};
  // Told the remote address of the TCP connection that will carry the
  // requests (the proxy's when one is used), before any TLS.
  std::function<void(const base::Addr& peer)> OnConnected;
};

// Connects to address ("host:port") for a request of scheme ("https",
// "wss", "http"), which picks the proxy setting. Failures to reach or
// secure a proxy read "proxyconnect: ...".
base::Result<std::unique_ptr<base::Conn>> Connect(const base::Context& ctx, std::string_view scheme,
                                                  std::string_view address,
                                                  const ConnectOptions& opts);

// Header values may hold no control character but a tab, so no value can
// end its line early and add fields of its own.
bool ValidHeaderValue(std::string_view v);

struct Request {
  std::string Method;  // "GET", "POST"
  std::string Target;  // path and query
  std::string Host;    // the Host header
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent with its Content-Length when not empty
};

// One request and its answer over conn, which the caller keeps. Not for
// concurrent use.
class Exchange {
 public:
  explicit Exchange(base::Conn& conn);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Writes req and reads the answer's status line and header fields under
  // ctx's deadline and cancellation, and header_deadline when set.
  base::Status Start(const base::Context& ctx, const Request& req,
                     std::optional<base::MonoTime> header_deadline = std::nullopt);

  // Of the answer, once Start succeeded.
  int Status() const;
  std::string Header(std::string_view name) const;  // "" when absent
  bool KeepAlive() const;

  struct Body {
    std::string Data;       // at most max_body + 1 bytes
    bool TooLarge = false;  // the body is longer than max_body; not read to its end
  };
  // Reads the body under ctx, holding at most max_body + 1 bytes of it.
  // A failure of the connection or an ended ctx is an error.
  base::Result<Body> ReadBody(const base::Context& ctx, size_t max_body);
  // Reads the next bytes of the body into buf under ctx, for bodies too
  // large to hold; 0 once the body has ended. Bytes that arrived before a
  // failure are returned first, the failure on the next call.
  base::Result<size_t> ReadBodySome(const base::Context& ctx, base::MutableByteView buf);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarrix::transport::httpclient
