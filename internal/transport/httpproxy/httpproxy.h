// Proxy selection from the environment and HTTP CONNECT tunnels.
//
// HTTPS_PROXY (or https_proxy) serves https and wss targets, HTTP_PROXY (or
// http_proxy) serves http and ws targets and stands in for an unset
// HTTPS_PROXY. NO_PROXY (or no_proxy) lists targets reached directly:
// "*" for all, a host name (matching itself and its subdomains), ".domain"
// or "*.domain" (subdomains only), an IP literal, a CIDR prefix, each
// optionally with ":port" (except prefixes). Loopback targets
// ("localhost", 127.0.0.0/8, ::1) never go through a proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::transport::httpproxy {

// Largest CONNECT response header accepted from a proxy.
inline constexpr size_t kMaxResponseHeader = 16 * 1024;

struct Proxy {
  std::string host;  // name or IP literal, without brackets
  std::string port;
  bool has_user = false;  // send Proxy-Authorization (basic)
  std::string user;
  std::string password;
  bool tls = false;  // "https://": TLS to the proxy itself, then CONNECT

  std::string Address() const { return base::JoinHostPort(host, port); }
};

// "http://[user:password@]host[:port]", "https://..." or a bare
// "host:port" (plain HTTP); the port defaults to 80 for http and 443 for
// https. Errors quote the value without its user information.
base::Result<Proxy> ParseProxy(std::string_view value);

struct Config {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  // Upper-case names win over lower-case ones when both are set.
  static Config FromEnvironment();

  // The proxy for a request of scheme ("https", "wss", "http", "ws") to
  // address ("host:port"), or nullopt to connect directly. Fails when the
  // chosen proxy setting cannot be parsed.
  base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme,
                                              std::string_view address) const;
};

// Asks the proxy at the other end of conn for a tunnel to target
// ("host:port") under ctx's deadline and cancellation. On success conn
// carries the tunnel. A status other than 200 fails with
// "proxy refused CONNECT to <target>: <status line's code and reason>".
base::Status Connect(const base::Context& ctx, base::Conn& conn, const Proxy& proxy,
                     std::string_view target);

}  // namespace quarrix::transport::httpproxy
