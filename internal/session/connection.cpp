/*
 * Adapts a TLS client connection, or a multiplexed stream above one, to the interface the session
 * protocol uses. A TLSConnection starts with a bare carrier, moves it into a TLSConn on the first
 * HandshakeContext and lets data through only once that handshake has succeeded. The mutex guards
 * these changes of state but is not held during the handshake or the closing, so Close can
 * interrupt a running handshake. A logical connection moves its bytes over the stream and takes
 * its TLS state from the parent.
 */
#include "internal/session/connection.h"

#include <chrono>
#include <utility>

namespace quarrix::session {

using tls::tlsconn::TLSConn;

// A default TLSState, as reported before the handshake, already fails on its first field.
bool IsFreshHybrid(const TLSState& s) {
  return s.HandshakeComplete && s.Version == kTLS13 && s.Group == kHybridGroup && !s.DidResume &&
         s.NegotiatedProtocol == kApplicationProtocol;
}

TLSConnection::TLSConnection(std::unique_ptr<base::Conn> carrier, securechannel::Config config)
    : config_(std::move(config)), carrier_(std::move(carrier)), below_(carrier_.get()) {}

// config_ stays empty here, which is fine because an established connection returns from
// HandshakeContext before it is read.
TLSConnection::TLSConnection(std::unique_ptr<TLSConn> tls)
    : tls_(std::move(tls)), established_(true), below_(&tls_->Carrier()) {}

TLSConnection::~TLSConnection() = default;

// The pointer may be used after the lock is gone, because tls_ is set once and kept until
// destruction.
TLSConn* TLSConnection::Established() const {
  std::lock_guard lk(mu_);
  return established_ ? tls_.get() : nullptr;
}

TLSState TLSConnection::ConnectionState() const {
  TLSConn* tls = Established();
  if (tls == nullptr) return {};
  TLSState s;
  s.HandshakeComplete = tls->Version() != 0;
  s.Version = static_cast<uint16_t>(tls->Version());
  s.Group = tls->NegotiatedGroup();
  s.DidResume = tls->DidResume();
  s.NegotiatedProtocol = tls->NegotiatedProtocol();
  // The exporter holds a plain pointer, so it must not be called after this connection is gone.
  s.ExportKeyingMaterial = [tls](std::string_view label, base::ByteView context, size_t length) {
    return tls->ExportKeyingMaterial(label, context, length);
  };
  return s;
}

base::Status TLSConnection::HandshakeContext(const base::Context& ctx) {
  if (TLSConn* tls = Established()) return tls->Handshake(ctx);
  TLSConn* tls = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::ErrClosed;
    // Built once: the carrier moves into the TLS connection and cannot be given twice. If
    // NewClientSSL fails, the carrier is still here for Close to close.
    if (!tls_) {
      tls::cryptoutil::SSLPtr ssl = TRY(securechannel::NewClientSSL(*config_));
      tls_ = std::make_unique<TLSConn>(std::move(ssl), std::move(carrier_));
      tls_->KeepAlive(config_->Shared());
    }
    tls = tls_.get();
  }
  // Not under the lock: Close must be able to interrupt the handshake by
  // closing the TLS connection.
  base::Status hs = tls->Handshake(ctx);
  std::lock_guard lk(mu_);
  if (!hs) {
    // A failed handshake leaves nothing to use: close the carrier now.
    if (!closed_) base::IgnoreError(tls->Close());
    return hs;
  }
  // Close ran while the handshake was finishing. established_ stays false, so reads and writes go
  // on being refused.
  if (closed_) return base::ErrClosed;
  established_ = true;
  return base::Ok();
}

base::Result<size_t> TLSConnection::Read(base::MutableByteView buf) {
  TLSConn* tls = Established();
  if (tls == nullptr) return base::Error("tls: read before handshake");
  return tls->Read(buf);
}

base::Result<size_t> TLSConnection::Write(base::ByteView buf) {
  TLSConn* tls = Established();
  if (tls == nullptr) return base::Error("tls: write before handshake");
  return tls->Write(buf);
}

base::Status TLSConnection::CloseWrite() {
  TLSConn* tls = Established();
  if (tls == nullptr) return base::Error("tls: close write before handshake");
  return tls->CloseWrite();
}

base::Status TLSConnection::Close() {
  base::Conn* top = nullptr;
  {
    std::lock_guard lk(mu_);
    // The flag is set under the lock, so one caller closes and later ones get ErrClosed.
    if (closed_) return base::ErrClosed;
    closed_ = true;
    // Once tls_ exists carrier_ is empty, and closing has to go through the TLS connection.
    top = tls_ ? static_cast<base::Conn*>(tls_.get()) : carrier_.get();
  }
  // Outside the lock: closing wakes a handshake that runs without it. The
  // object stays, owned here, until this connection goes.
  return top->Close();
}

namespace {

// The stream's bytes, the parent's TLS state.
class logicalConnection final : public ForwardingConnection {
 public:
  logicalConnection(std::unique_ptr<yamux::Stream> stream,
                    std::shared_ptr<Connection> parent, std::string scope)
      : ForwardingConnection(std::move(stream), parent.get()),
        parent_(std::move(parent)),
        scope_(std::move(scope)) {}

  // No handshake of its own: the parent's TLS session is the one that
  // authenticates, so it must be a fresh hybrid one.
  base::Status HandshakeContext(const base::Context& ctx) override {
    // A cancelled or expired context is reported before the parent's state is looked at.
    if (auto err = ctx.Err()) return *err;
    if (!IsFreshHybrid(parent_->ConnectionState())) {
      return base::Error("logical stream requires a fresh authenticated hybrid TLS parent");
    }
    return base::Ok();
  }

  std::optional<std::string> SessionScope() const override { return scope_; }

 private:
  const std::shared_ptr<Connection> parent_;
  const std::string scope_;
};

}  // namespace

std::unique_ptr<Connection> LogicalConnection(std::unique_ptr<yamux::Stream> stream,
                                              std::shared_ptr<Connection> parent,
                                              const Info& parent_info) {
  // Built before the stream is moved away. Session "abc" and stream 3 give "abc/3", distinct from
  // the parent's other streams.
  std::string scope = parent_info.SessionID + "/" + std::to_string(stream->ID());
  return std::make_unique<logicalConnection>(std::move(stream), std::move(parent),
                                             std::move(scope));
}

yamux::Config MultiplexConfig() {
  yamux::Config cfg;
  cfg.accept_backlog = 8;
  cfg.enable_keep_alive = true;
  cfg.keep_alive_interval = std::chrono::seconds(15);
  cfg.connection_write_timeout = std::chrono::seconds(10);
  cfg.stream_open_timeout = std::chrono::seconds(5);
  cfg.stream_close_timeout = std::chrono::seconds(1);
  cfg.max_stream_window_size = 256 * 1024;
  return cfg;
}

yamux::Config MultiplexAdminConfig() {
  // Starts from the shared settings, so a change there reaches the console too. Only the window
  // differs: 1 MiB per stream, four times the shared 256 KiB.
  yamux::Config cfg = MultiplexConfig();
  cfg.max_stream_window_size = 1024 * 1024;
  return cfg;
}

}  // namespace quarrix::session
