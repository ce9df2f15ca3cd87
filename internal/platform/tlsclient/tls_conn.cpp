/*
 * Runs TLS over a carrier connection by letting OpenSSL work only on two memory BIOs. Fill moves
 * bytes from the carrier into in_, and SendPending moves what OpenSSL left in out_ to the carrier.
 * Both let go of mu_, which guards the SSL object and the error state, during carrier I/O, so a
 * blocked Read does not hold up a Write. Locks are taken in the order read_mu_ or write_mu_, then
 * mu_, then send_mu_.
 */
#include "internal/platform/tlsclient/tls_conn.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>

namespace quarrix::platform::tlsclient {
namespace {

constexpr size_t kCarrierChunk = 16 * 1024;
// How long Close may spend handing close_notify to the carrier.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

}  // namespace

base::Error OpenSSLError(std::string_view op) {
  // This takes the oldest entry of the thread's error queue, usually the root cause, and drops the
  // rest; with an empty queue the result is op alone.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : base::Sprintf("error %x", code);
  }
  ERR_clear_error();
  if (reason.empty()) return base::Error(std::string(op));
  return base::Errorf("%s: %s", op, reason);
}

TLSConn::TLSConn(SSLPtr ssl, std::unique_ptr<base::Conn> carrier)
    : ssl_(std::move(ssl)), carrier_(std::move(carrier)) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // An empty input BIO means "wait for the carrier", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  // The SSL object owns both BIOs from here on, so in_ and out_ are plain pointers that must not
  // be freed separately.
  SSL_set_bio(ssl_.get(), in_, out_);
}

TLSConn::~TLSConn() {
  bool closed;
  {
    // The lock ends with this scope because Close locks mu_ itself, and the mutex is not
    // recursive.
    std::lock_guard lk(mu_);
    closed = closed_;
  }
  if (!closed) (void)Close();
}

// Called and left with mu_ held through lk, but it is released in between, so state guarded by mu_
// may have changed on return.
base::Status TLSConn::SendPending(std::unique_lock<std::mutex>& lk) {
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return base::Ok();
  base::Bytes data(pending);
  int n = BIO_read(out_, data.data(), static_cast<int>(data.size()));
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Taking send_mu_ before letting go of mu_ keeps records in order.
  std::unique_lock send(send_mu_);
  lk.unlock();
  base::Status s = base::WriteAll(*carrier_, data);
  // send_mu_ must go before mu_ is retaken: another sender may hold mu_ while waiting for
  // send_mu_, and the two would deadlock.
  send.unlock();
  lk.lock();
  if (!s && !write_err_) write_err_ = s.error();
  return s;
}

// The caller holds read_mu_, so one thread at a time reads the carrier and bytes enter in_ in
// arrival order.
base::Status TLSConn::Fill(std::unique_lock<std::mutex>& lk) {
  std::array<uint8_t, kCarrierChunk> buf;
  lk.unlock();
  base::Result<size_t> n = carrier_->Read(buf);
  lk.lock();
  if (!n) return n.error();
  BIO_write(in_, buf.data(), static_cast<int>(*n));
  return base::Ok();
}

base::Status TLSConn::Handshake(const base::Context& ctx) {
  base::DeadlineGuard guard(*carrier_, ctx);
  std::lock_guard r(read_mu_);
  std::unique_lock lk(mu_);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    std::optional<base::Error> failure;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        failure =
            base::Errorf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
        ERR_clear_error();
      } else {
        failure = OpenSSLError("protocol error");
      }
    }
    // Alerts go out too, so the peer learns why.
    base::Status sent = SendPending(lk);
    if (failure) return *failure;
    if (!sent) {
      if (auto e = ctx.Err()) return *e;
      return sent.error();
    }
    // Success is tested only after sending, because the final handshake step can itself leave
    // bytes in out_ that the peer needs.
    if (rc == 1) break;
    if (base::Status s = Fill(lk); !s) {
      if (auto e = ctx.Err()) return *e;
      if (base::Is(s.error(), base::ErrEOF)) {
        return base::ErrUnexpectedEOF;
      }
      return s.error();
    }
  }
  handshake_done_ = true;
  version_ = SSL_version(ssl_.get());
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
  // The protocol name is not null-terminated, so its length must be passed along.
  if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), len);
  return base::Ok();
}

base::Result<size_t> TLSConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return 0;
  std::lock_guard r(read_mu_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::ErrClosed;
    if (read_err_) return *read_err_;
    ERR_clear_error();
    size_t n = 0;
    int ok = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    int err = ok ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), 0);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      // The peer's close_notify becomes ErrEOF. Either outcome is stored, so later reads repeat it
      // without calling OpenSSL again.
      read_err_ = err == SSL_ERROR_ZERO_RETURN ? base::ErrEOF : OpenSSLError("tls read");
    }
    // Reading may answer the peer (a key update, an alert).
    (void)SendPending(lk);
    if (ok) return n;
    if (read_err_) return *read_err_;
    if (base::Status s = Fill(lk); !s) {
      // Close shuts the carrier under a blocked Read; the caller then gets ErrClosed instead of
      // the carrier's own error.
      if (closed_) return base::ErrClosed;
      return s.error();
    }
  }
}

base::Result<size_t> TLSConn::Write(base::ByteView buf) {
  if (buf.empty()) return 0;
  std::lock_guard w(write_mu_);
  std::unique_lock lk(mu_);
  if (closed_) return base::ErrClosed;
  if (write_err_) return *write_err_;
  ERR_clear_error();
  size_t n = 0;
  // The output BIO never refuses bytes, so this takes the whole buffer.
  if (!SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &n)) {
    write_err_ = OpenSSLError("tls write");
    return *write_err_;
  }
  TRY(SendPending(lk));
  return n;
}

base::Status TLSConn::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::ErrClosed;
  // Set before anything can release mu_, so a second Close, or a Read or Write arriving meanwhile,
  // gets ErrClosed.
  closed_ = true;
  if (handshake_done_ && !write_err_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
    // A writer blocked on the carrier owns send_mu_; closing the carrier
    // below is what frees it, so close_notify is skipped then.
    std::unique_lock send(send_mu_, std::try_to_lock);
    if (send.owns_lock()) {
      // The probe lock is given back because SendPending locks send_mu_ itself. Nobody can slip in
      // between, since send_mu_ is only taken with mu_ held.
      send.unlock();
      (void)carrier_->SetWriteDeadline(base::MonoClock::now() + kCloseNotifyTimeout);
      (void)SendPending(lk);
    }
  }
  lk.unlock();
  return carrier_->Close();
}

}  // namespace quarrix::platform::tlsclient
