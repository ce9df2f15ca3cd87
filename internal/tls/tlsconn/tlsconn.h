// A TLS connection over any base::Conn, itself a base::Conn, so TLS stacks
// on TCP, a proxy tunnel, a WebSocket or a multiplexed stream alike. It
// serves both roles: the SSL object decides (connect or accept state).
//
// OpenSSL talks to a custom BIO that only stages bytes; this class moves
// them to and from the carrier outside the SSL lock. A blocking carrier call
// inside the BIO would hold that lock and let a writer stalled on a full
// carrier starve a concurrent reader (both peers then wait forever).
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::tlsconn {

// Where a verification callback leaves the reason it refused a handshake,
// so the handshake reports that reason rather than OpenSSL's generic one.
struct HandshakeNotes {
  std::optional<base::Error> refusal;
};
// The notes of the TLSConn that owns ssl; nullptr before one does.
HandshakeNotes* NotesOf(const SSL* ssl);
// Gives ssl notes of its own owner's (a QUIC connection's TLS session);
// notes must outlive the handshake.
void AttachNotes(SSL* ssl, HandshakeNotes* notes);

class TLSConn final : public base::Conn, public base::HalfCloser {
 public:
  // ssl is configured for its role and has no BIO yet. The connection owns
  // carrier; Close (or destruction while open) closes it.
  TLSConn(tls::cryptoutil::SSLPtr ssl, std::unique_ptr<base::Conn> carrier);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake under ctx's deadline and cancellation; Ok at once
  // when it already succeeded. A failure reads, in this order: the refusal a
  // verification callback noted, ctx's error, the carrier's error, or
  // "<prefix>: <OpenSSL reason>" (prefix "tls handshake" unless set).
  base::Status Handshake(const base::Context& ctx);
  void SetHandshakeErrorPrefix(std::string prefix) { handshake_prefix_ = std::move(prefix); }

  // One Read and one Write may run at the same time; concurrent Reads (or
  // Writes) are serialised. A TLS-level failure sticks; a carrier timeout
  // does not. A failed Write leaves the connection unwritable, as the
  // record stream is then broken. A carrier ending without close_notify
  // part way through a record reads as ErrUnexpectedEOF.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  // Sends close_notify when nothing is being written, then closes the carrier.
  base::Status Close() override;
  // Sends close_notify and keeps reading: TLS 1.3 lets the peer go on
  // answering after our end of data. Writes fail with ErrClosed afterwards.
  base::Status CloseWrite() override;
  base::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetWriteDeadline(t);
  }

  // RFC 8446 section 7.5 exporter; the context is always present.
  base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                 size_t length);

  // Known once Handshake has succeeded. A client sees the chain the server
  // sent, leaf first; a server sees the client's leaf alone.
  const std::vector<base::Bytes>& PeerCertificates() const { return peer_chain_; }
  const std::string& NegotiatedProtocol() const { return alpn_; }
  const std::string& NegotiatedGroup() const { return group_; }
  int Version() const { return version_; }  // TLS1_3_VERSION, ...; 0 before
  bool DidResume() const { return resumed_; }

  // The connection beneath, owned by this one.
  base::Conn& Carrier() { return *carrier_; }
  // For reading what the accessors above do not offer (the SNI a server got).
  SSL* Native() { return ssl_.get(); }
  // Holds what the SSL object's callbacks point into for the conn's lifetime.
  void KeepAlive(std::shared_ptr<const void> p) { keep_alive_ = std::move(p); }

 private:
  struct Staging;
  base::Status FlushLocked(std::unique_lock<std::mutex>& lk, bool wait);
  base::Status FillLocked(std::unique_lock<std::mutex>& lk);

  std::shared_ptr<const void> keep_alive_;  // destroyed after ssl_
  std::unique_ptr<base::Conn> carrier_;
  std::unique_ptr<Staging> staging_;  // the BIO's buffers; outlives ssl_
  HandshakeNotes notes_;
  tls::cryptoutil::SSLPtr ssl_;
  std::string handshake_prefix_ = "tls handshake";

  std::mutex read_mu_;   // one Read at a time
  std::mutex write_mu_;  // one Write at a time
  std::mutex mu_;        // the SSL object and what follows; taken after the two above
  std::condition_variable flushed_;

  bool handshake_done_ = false;
  bool closed_ = false;
  bool write_closed_ = false;             // close_notify sent by CloseWrite
  std::optional<base::Error> read_err_;   // TLS-level failure or close_notify
  std::optional<base::Error> write_err_;  // SSL_write failed; the stream is broken
  std::vector<base::Bytes> peer_chain_;
  std::string alpn_;
  std::string group_;
  int version_ = 0;
  bool resumed_ = false;
};

}  // namespace quarrix::tls::tlsconn
