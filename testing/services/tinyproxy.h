// Debian's tinyproxy, run by a test on 127.0.0.1 with a private configuration
// in the foreground, and stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::testing {

inline constexpr const char* kTinyproxyBinary = "/usr/bin/tinyproxy";

// Returned by Start when loopback_names are asked for but this process may
// not make a private mount namespace (it needs root); tests skip then.
extern const base::Error ErrNoMountNamespace;

struct TinyProxyOptions {
  // Ports the proxy opens CONNECT tunnels to.
  std::vector<uint16_t> connect_ports;
  // Demands Proxy-Authorization with this user and password.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Host names the proxy, and only the proxy, resolves to 127.0.0.1: it runs
  // in its own mount namespace with a private /etc/hosts.
  std::vector<std::string> loopback_names;
};

class TinyProxy {
 public:
  static base::Result<std::unique_ptr<TinyProxy>> Start(const TinyProxyOptions& opts);
  ~TinyProxy();

  uint16_t Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port"
  std::string URL() const;      // "http://127.0.0.1:port"
  std::string Log() const;

 private:
  TinyProxy() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace quarrix::testing
