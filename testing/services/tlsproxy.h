// An HTTP CONNECT proxy reached over TLS, on 127.0.0.1, with a certificate
// from its own test CA for "localhost" and 127.0.0.1. A tunnel's host is
// looked up in the proxy's own host map only, so a test can name a target
// that the test process itself never resolves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

struct TLSProxyOptions {
  std::map<std::string, std::string> hosts;  // CONNECT host -> IP literal
  // Demands Proxy-Authorization (basic) with this user and password.
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

class TLSProxy {
 public:
  static base::Result<std::unique_ptr<TLSProxy>> Start(TLSProxyOptions opts);
  ~TLSProxy();
  void Stop();

  std::string Address() const;  // "127.0.0.1:port"
  std::string URL() const;      // "https://127.0.0.1:port"
  const std::string& CAPEM() const { return ca_pem_; }
  // The CONNECT targets asked for, in order.
  std::vector<std::string> Requests() const;

 private:
  TLSProxy() = default;
  void AcceptLoop();
  void Serve(std::unique_ptr<base::Conn> tcp);
  void Tunnel(base::Conn& client, std::string_view target, std::string leftover);
  bool Track(base::Conn* c);
  void Untrack(base::Conn* c);

  TLSProxyOptions opts_;
  std::string ca_pem_;
  ServerCtx tls_;
  std::unique_ptr<base::Listener> listener_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::jthread accept_thread_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
  std::vector<base::Conn*> live_;  // every open connection, closed by Stop
  std::vector<std::string> requests_;
};

}  // namespace quarrix::testing
