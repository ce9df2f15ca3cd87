#include "internal/tls/tlsconn/tlsconn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quarrix::tls::tlsconn {

using base::Status;

// Bytes between OpenSSL and the carrier, guarded by TLSConn::mu_.
struct TLSConn::Staging {
  base::Bytes in;
  size_t in_off = 0;
  base::Bytes out;
  // Buffers kept between calls, so bulk traffic does not allocate, zero and
  // free (and trim the heap) for every record: spare swaps places with out
  // on each flush; read_buf is used only by the holder of read_mu_.
  base::Bytes spare;
  base::Bytes read_buf;
  uint64_t out_enqueued = 0;  // bytes ever staged for writing
  uint64_t out_written = 0;   // bytes the carrier accepted
  bool flushing = false;      // some thread is writing to the carrier
  std::optional<base::Error> write_err;
};

namespace {

constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// How long Close waits to hand close_notify to a stalled carrier.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

int NotesIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Templates so the BIO callbacks may name the private Staging type.
template <class S>
S* StagingOf(BIO* b) {
  return static_cast<S*>(BIO_get_data(b));
}

template <class S>
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  S* s = StagingOf<S>(b);
  // As bytes, so the copy is one block move rather than a converting loop.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  s->out.insert(s->out.end(), bytes, bytes + len);
  s->out_enqueued += len;
  *written = len;
  return 1;
}

// An empty buffer means "wait for the carrier", never end of stream: the
// carrier's end is reported by FillLocked.
template <class S>
int BioRead(BIO* b, char* data, size_t len, size_t* read) {
  S* s = StagingOf<S>(b);
  BIO_clear_retry_flags(b);
  const size_t avail = s->in.size() - s->in_off;
  if (avail == 0) {
    *read = 0;
    BIO_set_retry_read(b);
    return 0;
  }
  const size_t n = std::min(avail, len);
  std::memcpy(data, s->in.data() + s->in_off, n);
  s->in_off += n;
  if (s->in_off == s->in.size()) {
    s->in.clear();
    s->in_off = 0;
  }
  *read = n;
  return 1;
}

template <class S>
long BioCtrl(BIO* b, int cmd, long, void*) {
  S* s = StagingOf<S>(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->in.size() - s->in_off);
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

template <class S>
BIO_METHOD* StagingMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarrix conn");
    if (m == nullptr || BIO_meth_set_write_ex(m, BioWrite<S>) != 1 ||
        BIO_meth_set_read_ex(m, BioRead<S>) != 1 || BIO_meth_set_ctrl(m, BioCtrl<S>) != 1 ||
        BIO_meth_set_create(m, BioCreate) != 1) {
      abort();  // only on allocation failure at start-up
    }
    return m;
  }();
  return method;
}

base::Error SSLFailure(int code, std::string_view op) {
  if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) return tls::cryptoutil::OpenSSLError(op);
  return base::Error(std::string(op));
}

}  // namespace

HandshakeNotes* NotesOf(const SSL* ssl) {
  return static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, NotesIndex()));
}

void AttachNotes(SSL* ssl, HandshakeNotes* notes) { SSL_set_ex_data(ssl, NotesIndex(), notes); }

TLSConn::TLSConn(tls::cryptoutil::SSLPtr ssl, std::unique_ptr<base::Conn> carrier)
    : carrier_(std::move(carrier)), staging_(std::make_unique<Staging>()), ssl_(std::move(ssl)) {
  BIO* bio = BIO_new(StagingMethod<Staging>());
  if (bio == nullptr) abort();
  BIO_set_data(bio, staging_.get());
  SSL_set_bio(ssl_.get(), bio, bio);  // ssl_ owns it now
  SSL_set_ex_data(ssl_.get(), NotesIndex(), &notes_);
}

TLSConn::~TLSConn() {
  bool open;
  {
    std::lock_guard lk(mu_);
    open = !closed_;
  }
  if (open) base::IgnoreError(Close());
}

// Becomes the one thread writing staged bytes to the carrier, unless another
// already is. With wait, returns once everything staged before the call was
// written or a write failed; a failed write is permanent.
Status TLSConn::FlushLocked(std::unique_lock<std::mutex>& lk, bool wait) {
  Staging& s = *staging_;
  const uint64_t target = s.out_enqueued;
  for (;;) {
    if (s.write_err) return *s.write_err;
    if (s.out_written >= target) return base::Ok();
    if (s.flushing) {
      if (!wait) return base::Ok();
      flushed_.wait(lk);
      continue;
    }
    s.flushing = true;
    while (!s.out.empty() && !s.write_err) {
      base::Bytes chunk = std::move(s.spare);
      chunk.clear();
      chunk.swap(s.out);
      lk.unlock();
      Status st = base::WriteAll(*carrier_, chunk);
      lk.lock();
      if (st) {
        s.out_written += chunk.size();
      } else {
        s.write_err = st.error();
      }
      s.spare = std::move(chunk);
    }
    s.flushing = false;
    flushed_.notify_all();
  }
}

// Reads what the carrier has into the staging buffer, outside the lock.
Status TLSConn::FillLocked(std::unique_lock<std::mutex>& lk) {
  base::Bytes& buf = staging_->read_buf;
  if (buf.size() < kReadChunk) buf.resize(kReadChunk);
  lk.unlock();
  base::Result<size_t> n = carrier_->Read(buf);
  lk.lock();
  if (!n) {
    if (closed_) return base::ErrClosed;
    if (base::Is(n.error(), base::ErrEOF)) {
      // A close without close_notify in the middle of a record is truncation.
      if (SSL_has_pending(ssl_.get()) || staging_->in.size() > staging_->in_off) {
        return base::ErrUnexpectedEOF;
      }
    }
    return n.error();
  }
  Staging& s = *staging_;
  s.in.insert(s.in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  return base::Ok();
}

Status TLSConn::Handshake(const base::Context& ctx) {
  {
    // Checked before the guard, which would clear deadlines the caller set.
    std::lock_guard lk(mu_);
    if (handshake_done_) return base::Ok();
    if (closed_) return base::ErrClosed;
  }
  base::DeadlineGuard guard(*carrier_, ctx);
  std::lock_guard rl(read_mu_);  // one handshake at a time
  std::unique_lock lk(mu_);
  if (handshake_done_) return base::Ok();
  auto fail = [&](const base::Error& err) -> Status {
    if (notes_.refusal) return *notes_.refusal;
    if (auto done = ctx.Err()) return *done;
    // The carrier carries ctx's deadline and may time out a moment before
    // ctx itself reports it.
    if (base::Is(err, base::ErrDeadlineExceeded) && ctx.Deadline() &&
        base::MonoClock::now() >= *ctx.Deadline()) {
      return base::ErrContextDeadline;
    }
    return err;
  };
  for (;;) {
    if (closed_) return base::ErrClosed;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    base::Error ssl_err = SSLFailure(code, handshake_prefix_);
    // Send what this step produced, an alert included, before judging it.
    Status flushed = FlushLocked(lk, true);
    if (code == SSL_ERROR_NONE) {
      if (!flushed) return fail(flushed.error());
      break;
    }
    if (code == SSL_ERROR_WANT_READ) {
      if (!flushed) return fail(flushed.error());
      if (Status st = FillLocked(lk); !st) return fail(st.error());
      continue;
    }
    return fail(ssl_err);
  }

  handshake_done_ = true;
  version_ = SSL_version(ssl_.get());
  resumed_ = SSL_session_reused(ssl_.get()) == 1;
  if (const char* g = SSL_get0_group_name(ssl_.get())) group_ = g;
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &proto, &proto_len);
  if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
  // On the client the chain starts with the leaf; on a server it lacks it.
  if (!SSL_is_server(ssl_.get())) {
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get())) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        auto der = tls::cryptoutil::CertificateDER(sk_X509_value(chain, i));
        if (der) peer_chain_.push_back(std::move(*der));
      }
    }
  } else if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) {
    if (auto der = tls::cryptoutil::CertificateDER(leaf)) peer_chain_.push_back(std::move(*der));
  }
  return base::Ok();
}

base::Result<size_t> TLSConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return size_t{0};
  std::lock_guard rl(read_mu_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return base::ErrClosed;
    if (!handshake_done_) return base::Error("tls: read before handshake");
    if (read_err_) return *read_err_;
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    if (code == SSL_ERROR_ZERO_RETURN) {
      read_err_ = base::ErrEOF;
    } else if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      read_err_ = SSLFailure(code, "tls read");
    }
    // Post-handshake replies (key updates, alerts) go out now; a writer
    // already on the carrier takes them along.
    if (!staging_->out.empty()) base::IgnoreError(FlushLocked(lk, false));
    if (code == SSL_ERROR_NONE) return n;
    if (read_err_) return *read_err_;
    TRY(FillLocked(lk));
  }
}

base::Result<size_t> TLSConn::Write(base::ByteView buf) {
  std::lock_guard wl(write_mu_);
  std::unique_lock lk(mu_);
  if (closed_ || write_closed_) return base::ErrClosed;
  if (!handshake_done_) return base::Error("tls: write before handshake");
  if (write_err_) return *write_err_;
  if (staging_->write_err) return *staging_->write_err;
  size_t done = 0;
  // Chunked so a large buffer is never staged whole.
  while (done < buf.size()) {
    const size_t n = std::min(buf.size() - done, kWriteChunk);
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), buf.data() + done, n, &written) != 1) {
      write_err_ = tls::cryptoutil::OpenSSLError("tls write");
      return *write_err_;
    }
    done += written;
    TRY(FlushLocked(lk, true));
  }
  return done;
}

Status TLSConn::CloseWrite() {
  std::lock_guard wl(write_mu_);
  std::unique_lock lk(mu_);
  if (closed_) return base::ErrClosed;
  if (!handshake_done_) return base::Error("tls: close write before handshake");
  if (write_closed_) return base::Ok();
  if (write_err_) return *write_err_;
  if (staging_->write_err) return *staging_->write_err;
  write_closed_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  return FlushLocked(lk, true);
}

Status TLSConn::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return base::ErrClosed;
    closed_ = true;
    // A writer blocked on the carrier is freed only by closing it below,
    // so close_notify is skipped then.
    if (handshake_done_ && !write_closed_ && !staging_->flushing && !staging_->write_err &&
        !write_err_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      base::IgnoreError(carrier_->SetWriteDeadline(base::MonoClock::now() + kCloseNotifyTimeout));
      base::IgnoreError(FlushLocked(lk, false));
    }
  }
  flushed_.notify_all();
  return carrier_->Close();
}

base::Result<base::Bytes> TLSConn::ExportKeyingMaterial(std::string_view label,
                                                        base::ByteView context, size_t length) {
  std::lock_guard lk(mu_);
  if (!handshake_done_) return base::Error("tls: exporter before handshake");
  base::Bytes out(length);
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                 context.data(), context.size(), 1) != 1) {
    return tls::cryptoutil::OpenSSLError("tls keying material exporter");
  }
  return out;
}

}  // namespace quarrix::tls::tlsconn
