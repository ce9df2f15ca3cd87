// What every secure carrier offers to the session protocol: a byte stream
// plus its TLS state, a way to complete or check the secure handshake, and
// optionally a scope that keeps identifiers of streams sharing one TLS
// session apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/forwarding_conn.h"
#include "internal/securechannel/tls.h"
#include "internal/session/info.h"
#include "internal/tls/tlsconn/tlsconn.h"
#include "internal/yamux/config.h"
#include "internal/yamux/stream.h"

namespace quarrix::session {

inline constexpr uint16_t kTLS13 = 0x0304;
inline constexpr std::string_view kHybridGroup = securechannel::kKeyExchangeGroup;
inline constexpr std::string_view kApplicationProtocol = securechannel::kApplicationProtocol;

// RFC 8446 section 7.5 exporter with a context.
using Exporter = std::function<base::Result<base::Bytes>(std::string_view label,
                                                         base::ByteView context, size_t length)>;

// The TLS connection state the session protocol reads.
struct TLSState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;
  std::string Group;  // name of the negotiated key-exchange group
  bool DidResume = false;
  std::string NegotiatedProtocol;
  Exporter ExportKeyingMaterial;
};

// Complete, TLS 1.3, X25519MLKEM768, not resumed, "quarrix/1".
bool IsFreshHybrid(const TLSState& state);

class Connection : public base::Conn {
 public:
  virtual TLSState ConnectionState() const = 0;
  // Completes or checks the secure handshake under ctx.
  virtual base::Status HandshakeContext(const base::Context& ctx) = 0;
  // Offered by logical streams and the peer-to-peer path only; plain TLS
  // carriers have none.
  virtual std::optional<std::string> SessionScope() const { return std::nullopt; }
};

// A Connection that passes every call on: those of the byte stream to the
// connection beneath, those of the secure state to secure. A wrapper
// overrides only what it changes. Without a secure connection it has no TLS
// state, no handshake to complete and no scope.
class ForwardingConnection : public base::Forwarding<Connection> {
 public:
  TLSState ConnectionState() const override {
    return secure_ != nullptr ? secure_->ConnectionState() : TLSState{};
  }
  base::Status HandshakeContext(const base::Context& ctx) override {
    return secure_ != nullptr ? secure_->HandshakeContext(ctx) : base::Ok();
  }
  std::optional<std::string> SessionScope() const override {
    return secure_ != nullptr ? secure_->SessionScope() : std::nullopt;
  }

 protected:
  // below is owned, shared or borrowed as base::Forwarding takes it;
  // secure, when given, outlives this wrapper.
  template <class Below>
  ForwardingConnection(Below&& below, Connection* secure)
      : Forwarding(std::forward<Below>(below)), secure_(secure) {}

 private:
  Connection* const secure_;
};

// A pinned TLS client connection as a Connection. It owns the carrier
// beneath (through the TLS connection once that exists).
class TLSConnection final : public Connection, public base::HalfCloser {
 public:
  // The handshake runs over carrier on the first HandshakeContext.
  TLSConnection(std::unique_ptr<base::Conn> carrier, securechannel::Config config);
  // An established connection; HandshakeContext confirms it.
  explicit TLSConnection(std::unique_ptr<tls::tlsconn::TLSConn> tls);
  ~TLSConnection() override;

  TLSState ConnectionState() const override;
  base::Status HandshakeContext(const base::Context& ctx) override;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  // Closes the TLS connection, or the carrier before the handshake.
  base::Status Close() override;
  // Ends our data with close_notify; the peer may go on answering.
  base::Status CloseWrite() override;
  base::Addr LocalAddr() const override { return below_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return below_->RemoteAddr(); }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    return below_->SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    return below_->SetWriteDeadline(t);
  }

 private:
  tls::tlsconn::TLSConn* Established() const;

  std::optional<securechannel::Config> config_;
  mutable std::mutex mu_;  // guards what follows
  // Owns the carrier until the TLS connection over it exists, which then
  // owns it; either way the carrier lives as long as this object.
  std::unique_ptr<base::Conn> carrier_;
  std::unique_ptr<tls::tlsconn::TLSConn> tls_;  // set once
  bool established_ = false;
  bool closed_ = false;
  base::Conn* const below_;  // the carrier, whoever owns it
};

// A stream of a multiplexer over an authenticated parent, as a Connection
// with the parent's TLS state and the scope "<parent session id>/<stream>".
// The parent must be the one whose Info is given; it stays open when the
// logical connection closes.
std::unique_ptr<Connection> LogicalConnection(std::unique_ptr<yamux::Stream> stream,
                                              std::shared_ptr<Connection> parent,
                                              const Info& parent_info);

// Multiplexer settings: the base shared with agents, and the console's, which
// lets each stream buffer more.
yamux::Config MultiplexConfig();
yamux::Config MultiplexAdminConfig();

}  // namespace quarrix::session
