/*
 * Runs a TLS server on loopback with one accept thread and a thread per connection, which does the
 * handshake, calls the handler and closes. The lists of open and waiting connections sit under
 * mu_, so another thread can reach a blocked read: Stop closes the connection, Release sets a read
 * deadline that has already passed. Stop joins the connection threads, so it must not be called
 * from a handler.
 */
#include "testing/services/loopserver.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"

namespace quarrix::testing {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);

}  // namespace

base::Result<std::unique_ptr<LoopServer>> LoopServer::Start(ServerCtx ctx, uint16_t port,
                                                            Handler handler) {
  std::unique_ptr<LoopServer> s(new LoopServer());
  s->server_ctx_ = std::move(ctx);
  s->handler_ = std::move(handler);
  s->listener_ = TRY(base::ListenTCP("127.0.0.1:" + std::to_string(port)));
  auto hp = TRY(base::SplitHostPort(s->listener_->LocalAddr().address));
  s->port_ = static_cast<uint16_t>(std::stoi(hp.second));
  // Started last, because the accept thread and its handlers read the fields set above without a
  // lock.
  s->acceptor_ = std::jthread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

LoopServer::~LoopServer() { Stop(); }

size_t LoopServer::Held() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

size_t LoopServer::Abandoned() const {
  std::lock_guard lk(mu_);
  return abandoned_;
}

void LoopServer::Release() {
  std::lock_guard lk(mu_);
  release_generation_++;
  // A passed read deadline wakes the holder's read; it then sees the new
  // generation.
  for (base::Conn* c : held_) base::IgnoreError(c->SetReadDeadline(base::MonoClock::now()));
}

void LoopServer::Stop(const std::function<void()>& wake) {
  std::vector<std::jthread> handlers;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (base::Conn* c : live_) base::IgnoreError(c->Close());
  }
  if (wake) wake();
  base::IgnoreError(listener_->Close());
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // The acceptor has ended, so no thread can be added now. The joins happen outside mu_ because
    // Serve needs it to finish.
    handlers.swap(handlers_);
  }
  handlers.clear();  // joins
}

void LoopServer::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept(base::Context::Background());
    if (!c) return;
    std::lock_guard lk(mu_);
    if (stopped_) return;
    handlers_.emplace_back([this, raw = c->release()] { Serve(std::unique_ptr<base::Conn>(raw)); });
  }
}

bool LoopServer::Hold(base::Conn& conn) {
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    generation = release_generation_;
    held_.push_back(&conn);
  }
  uint8_t buf[512];
  for (;;) {
    // Blocks until the client sends or goes, Stop closes the connection, or
    // Release passes its read deadline.
    auto n = conn.Read(buf);
    // Bytes the client sends while held are read and dropped.
    if (n && *n > 0) continue;
    const bool woken = !n && base::Is(n.error(), base::ErrDeadlineExceeded);
    std::lock_guard lk(mu_);
    if (woken && !stopped_) {
      base::IgnoreError(conn.SetReadDeadline(std::nullopt));
      // A deadline wake in the same generation is not a Release, so the wait goes on: a hold
      // entered at generation 3 returns true only once Release has made it 4.
      if (release_generation_ == generation) continue;
    }
    // The pointer leaves held_ before returning, since Serve destroys the connection after the
    // handler ends.
    held_.erase(std::find(held_.begin(), held_.end(), &conn));
    if (woken && !stopped_) return true;
    if (!stopped_) abandoned_++;
    return false;
  }
}

void LoopServer::Serve(std::unique_ptr<base::Conn> tcp) {
  base::Conn* carrier = tcp.get();
  tls::cryptoutil::SSLPtr ssl(SSL_new(server_ctx_.get()));
  SSL_set_accept_state(ssl.get());
  auto secured = std::make_unique<tls::tlsconn::TLSConn>(std::move(ssl), std::move(tcp));
  base::Conn* raw = secured.get();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    live_.push_back(raw);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHandshakeLimit);
  const bool shook = bool(secured->Handshake(ctx));
  cancel();
  if (shook) handler_(*secured, *carrier);
  {
    std::lock_guard lk(mu_);
    // Taken out before the connection is destroyed, so Stop cannot reach a dangling pointer.
    live_.erase(std::remove(live_.begin(), live_.end(), raw), live_.end());
  }
  base::IgnoreError(secured->Close());
}

}  // namespace quarrix::testing
