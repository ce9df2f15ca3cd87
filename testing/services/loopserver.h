// The connection scaffold the HTTPS stand-ins share: a TLS listener on
// loopback whose accept loop gives each connection a thread of its own,
// Stop, and answers held until Release. What is said on a connection stays
// with each stand-in.
//
//   loop_ = TRY(LoopServer::Start(std::move(ctx), 0, [this](base::Conn& c, base::Conn&) {...}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

class LoopServer {
 public:
  // Runs on the connection's own thread once its TLS handshake succeeded;
  // carrier is the TCP connection beneath, for a cut without a TLS close.
  // The connection is closed when it returns.
  using Handler = std::function<void(base::Conn& conn, base::Conn& carrier)>;

  // Listens on 127.0.0.1:port (0 picks a free one).
  static base::Result<std::unique_ptr<LoopServer>> Start(ServerCtx ctx, uint16_t port,
                                                         Handler handler);
  ~LoopServer();

  uint16_t Port() const { return port_; }

  // Blocks on a read of conn until Release (true), or until the client goes
  // or Stop (false).
  bool Hold(base::Conn& conn);
  // Answers in Hold right now; Release lets those go (later holds wait for
  // the next Release).
  size_t Held() const;
  void Release();
  // Holds that ended because the client went away first.
  size_t Abandoned() const;

  // Closes the listener and every connection, then joins the handlers. wake,
  // on the first Stop, runs once the connections are closed and before the
  // join, for handlers that wait on something besides their connection.
  void Stop(const std::function<void()>& wake = nullptr);

 private:
  LoopServer() = default;
  void AcceptLoop();
  void Serve(std::unique_ptr<base::Conn> tcp);

  uint16_t port_ = 0;
  ServerCtx server_ctx_;
  Handler handler_;
  std::unique_ptr<base::Listener> listener_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<base::Conn*> live_;
  std::vector<base::Conn*> held_;
  uint64_t release_generation_ = 0;
  size_t abandoned_ = 0;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

}  // namespace quarrix::testing
