// A TLS connection over any base::Conn, itself a base::Conn, so TLS stacks
// on TCP, a WebSocket or a multiplexed stream alike.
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
#include "internal/platform/cryptoutil/cryptoutil.h"

namespace quarrix::securechannel {

// Where a verification callback leaves the reason it refused a handshake,
// so the handshake reports that reason rather than OpenSSL's generic one.
struct HandshakeNotes {
  std::optional<base::Error> refusal;
};
HandshakeNotes* NotesOf(const SSL* ssl);

class TLSConn final : public base::Conn {
 public:
  // ssl is configured but not yet connected; the carrier is shared with
  // whoever else holds it (Close closes it).
  TLSConn(cryptoutil::SSLPtr ssl, std::shared_ptr<base::Conn> carrier);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake under ctx's deadline and cancellation.
  base::Status Handshake(const base::Context& ctx);

  // Concurrent Read and Write are fine; concurrent Reads (or Writes) are
  // serialised. A failed Write leaves the connection unwritable, as the
  // record stream is then broken.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  // Sends close_notify when nothing is being written, then closes the carrier.
  base::Status Close() override;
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

  // Known once Handshake has succeeded.
  const std::vector<base::Bytes>& PeerCertificates() const { return peer_chain_; }
  const std::string& NegotiatedProtocol() const { return alpn_; }
  const std::string& NegotiatedGroup() const { return group_; }
  int Version() const { return version_; }
  bool DidResume() const { return resumed_; }

  base::Conn& Carrier() { return *carrier_; }
  // Holds what the SSL object's callbacks point into for the conn's lifetime.
  void KeepAlive(std::shared_ptr<const void> p) { keep_alive_ = std::move(p); }

 private:
  struct Staging;
  base::Status FlushLocked(std::unique_lock<std::mutex>& lk, bool wait);
  base::Status FillLocked(std::unique_lock<std::mutex>& lk);

  std::shared_ptr<const void> keep_alive_;  // destroyed after ssl_
  std::shared_ptr<base::Conn> carrier_;
  std::unique_ptr<Staging> staging_;  // the BIO's buffers; outlives ssl_
  HandshakeNotes notes_;
  cryptoutil::SSLPtr ssl_;

  std::mutex read_mu_;   // one Read at a time
  std::mutex write_mu_;  // one Write at a time
  std::mutex mu_;        // the SSL object and staging_; taken after the two above
  std::condition_variable flushed_;

  bool handshake_done_ = false;
  bool closed_ = false;
  std::vector<base::Bytes> peer_chain_;
  std::string alpn_;
  std::string group_;
  int version_ = 0;
  bool resumed_ = false;
};

}  // namespace quarrix::securechannel
