// A TLS connection over any base::Conn, itself a base::Conn, so TLS stacks on
// TCP, a proxy tunnel or a WebSocket alike.
//
// OpenSSL reads and writes two memory BIOs; this class moves the bytes to and
// from the carrier outside the SSL lock. A carrier call made from inside the
// SSL object would hold that lock while blocked, so a writer stalled on a
// full carrier would starve a concurrent reader and both peers could wait for
// ever.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/conn.h"

namespace quarrix::platform::tlsclient {

struct SSLDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SSLCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// "op: reason" from this thread's OpenSSL error queue, which it empties.
base::Error OpenSSLError(std::string_view op);

class TLSConn final : public base::Conn {
 public:
  // ssl is configured for its role (connect or accept state) and has no BIOs
  // yet. Close closes the carrier.
  TLSConn(SSLPtr ssl, std::unique_ptr<base::Conn> carrier);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake under ctx's deadline and cancellation. A refused
  // certificate reads "certificate verify failed: <reason>", other refusals
  // "protocol error: <reason>"; an ended ctx gives its error.
  base::Status Handshake(const base::Context& ctx);

  // One reader and one writer may run at the same time. A Write that fails
  // part way leaves the connection unwritable: the record stream is broken.
  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  // Sends close_notify unless a Write is in progress, then closes the carrier.
  base::Status Close() override;
  base::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetWriteDeadline(t);
  }

  // Known once Handshake has succeeded.
  const std::string& NegotiatedProtocol() const { return alpn_; }
  int Version() const { return version_; }  // TLS1_3_VERSION, ...
  SSL* Native() { return ssl_.get(); }

 private:
  // Each runs with lk (on mu_) held and may drop it while the carrier works.
  base::Status SendPending(std::unique_lock<std::mutex>& lk);
  base::Status Fill(std::unique_lock<std::mutex>& lk);

  SSLPtr ssl_;
  std::unique_ptr<base::Conn> carrier_;
  BIO* in_ = nullptr;   // ciphertext from the carrier, owned by ssl_
  BIO* out_ = nullptr;  // ciphertext for the carrier, owned by ssl_

  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time
  std::mutex send_mu_;   // keeps ciphertext in the order OpenSSL produced it
  std::mutex mu_;        // ssl_, the BIOs and what follows
  bool handshake_done_ = false;
  bool closed_ = false;
  std::optional<base::Error> read_err_;   // sticky: TLS-level failures and end of stream
  std::optional<base::Error> write_err_;  // sticky: the record stream is broken
  std::string alpn_;
  int version_ = 0;
};

}  // namespace quarrix::platform::tlsclient
