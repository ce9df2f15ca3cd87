#include "internal/transport/icequic/quic.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_ossl.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "internal/base/sockaddr.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"

namespace quarrix::transport::icequic {

constinit const base::Error ErrQUICHandshakeTimeout{base::Sentinel{}, "QUIC handshake timed out"};

namespace {

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        base::MonoClock::now().time_since_epoch())
                                        .count());
}

base::MonoTime FromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return base::MonoTime::max();
  return base::MonoTime(std::chrono::nanoseconds(ts));
}

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  RAND_bytes(dest, static_cast<int>(len));
}

int NewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

std::once_flag g_init;

// Bytes of packets without stream data that may go out before pacing counts
// them: a few dozen acknowledgements.
constexpr size_t kUnpacedLimit = 16 * 1024;

// Bytes a writer may hand the stream before it waits for acknowledgements.
constexpr size_t kSendBuffer = 2 * 1024 * 1024;
// A waiting writer is woken once this much room is free, not for every
// acknowledgement.
constexpr size_t kWriterWake = kSendBuffer / 4;

}  // namespace

// One direction of the stream's bytes in a ring that never moves them: the
// bytes of an offset stay where they are until released (ngtcp2 keeps
// pointers into sent data until it is acknowledged), and nothing is
// allocated per write or per packet. The memory is taken at the first byte.
class streamRing {
 public:
  explicit streamRing(size_t capacity) : cap_(std::bit_ceil(capacity)) {}
  streamRing(const streamRing&) = delete;
  streamRing& operator=(const streamRing&) = delete;

  uint64_t Begin() const { return begin_; }
  uint64_t End() const { return end_; }
  size_t Size() const { return static_cast<size_t>(end_ - begin_); }
  size_t Room() const { return cap_ - Size(); }

  // Appends what fits; the number of bytes appended.
  size_t Append(base::ByteView data) {
    const size_t n = std::min(data.size(), Room());
    if (n == 0) return 0;
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    const size_t at = Index(end_);
    const size_t first = std::min(n, cap_ - at);
    std::memcpy(buf_.get() + at, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, n - first);
    end_ += n;
    return n;
  }

  // The bytes from `from` (Begin() <= from <= End()) to End(), as at most
  // two pieces; the number of pieces.
  size_t Pieces(uint64_t from, ngtcp2_vec out[2]) const {
    const size_t len = static_cast<size_t>(end_ - from);
    if (len == 0) return 0;
    const size_t at = Index(from);
    const size_t first = std::min(len, cap_ - at);
    out[0] = {buf_.get() + at, first};
    if (first == len) return 1;
    out[1] = {buf_.get(), len - first};
    return 2;
  }

  // Copies from Begin() into out and releases what it copied.
  size_t Take(base::MutableByteView out) {
    ngtcp2_vec v[2];
    const size_t pieces = Pieces(begin_, v);
    size_t n = 0;
    for (size_t i = 0; i < pieces && n < out.size(); ++i) {
      const size_t k = std::min(out.size() - n, v[i].len);
      std::memcpy(out.data() + n, v[i].base, k);
      n += k;
    }
    begin_ += n;
    return n;
  }

  void Release(uint64_t upto) { begin_ = std::clamp(upto, begin_, end_); }

 private:
  size_t Index(uint64_t offset) const { return static_cast<size_t>(offset & (cap_ - 1)); }

  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t begin_ = 0, end_ = 0;
};

struct quicConnection::Impl {
  std::unique_ptr<packetPath> path;
  tls::cryptoutil::SSLPtr ssl;
  ngtcp2_crypto_ossl_ctx* ossl = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  tls::tlsconn::HandshakeNotes notes;  // why the pinned profile refused the peer
  ngtcp2_conn* conn = nullptr;
  const quicSettings settings;
  bool server = false;
  base::IPPort remote;
  sockaddr_storage local_sa{}, remote_sa{};
  ngtcp2_socklen local_len = 0, remote_len = 0;

  mutable std::mutex mu;
  std::condition_variable cv;        // the handshake and the stream's opening wait here
  std::condition_variable readable;  // readers wait here
  std::condition_variable writable;  // writers wait here
  std::condition_variable timer_cv;  // the timer thread waits here
  int readers = 0, writers = 0;      // waiting in Read and Write
  bool arrived = false;              // stream data or its end came since readers were told
  base::MonoTime timer_due = base::MonoTime::max();
  bool handshake_done = false;
  std::optional<base::Error> error;  // the connection has ended
  bool close_sent = false;
  int64_t stream = -1;
  bool stream_fin = false;
  // Received and not yet read, from the read offset on.
  streamRing recv;
  // Written, from the first byte not yet acknowledged; sent up to `sent_offset`.
  streamRing send{kSendBuffer};
  uint64_t sent_offset = 0;
  size_t unpaced = 0;        // bytes sent since pacing last counted them
  std::vector<uint8_t> out;  // packets of one send, end to end
  // The server's datagrams that came before the connection was made.
  std::deque<base::Bytes> early;
  bool stop = false;
  std::thread timer;

  explicit Impl(const quicSettings& s) : settings(s), recv(s.max_stream_window) {}

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
      timer_cv.notify_all();
    }
    if (path) path->SetReceiver(nullptr);
    if (timer.joinable()) timer.join();
    if (conn) ngtcp2_conn_del(conn);
    if (ossl) ngtcp2_crypto_ossl_ctx_del(ossl);
  }

  ngtcp2_path Path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                       {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                       nullptr};
  }

  void Fail(base::Error e) {
    if (!error) error = std::move(e);
    cv.notify_all();
    readable.notify_all();
    writable.notify_all();
    timer_cv.notify_all();
  }

  // Whether the timer thread must be woken: the connection's next deadline
  // moved earlier than the one it sleeps towards. Under mu.
  bool RearmDueLocked() const { return conn && FromTs(ngtcp2_conn_get_expiry2(conn)) < timer_due; }

  // Sends whatever ngtcp2 has to send, stream data included, in as few
  // system calls as the path allows: packets of one size go out together.
  // Under mu.
  void FlushLocked() {
    constexpr size_t kBatchPackets = 48;  // within the 64 KiB a segmented send may carry
    const size_t ps = settings.packet_size;
    out.resize(kBatchPackets * ps);
    size_t used = 0, segment = 0;
    auto send_batch = [&] {
      if (used > 0) (void)path->WriteBatch({out.data(), used}, segment, remote);
      used = segment = 0;
    };
    // One packet written at out + used: it joins the batch when it is no
    // longer than the batch's packets; a shorter one ends the batch.
    auto add = [&](size_t n) {
      unpaced += n;
      if (segment != 0 && n > segment) {
        (void)path->WriteBatch({out.data(), used}, segment, remote);
        std::memmove(out.data(), out.data() + used, n);
        used = segment = 0;
      }
      if (segment == 0) segment = n;
      used += n;
      if (n < segment || used + ps > out.size()) send_batch();
    };
    const uint64_t sent_before = sent_offset;
    const ngtcp2_tstamp ts = Now();
    for (int guard = 0; guard < 4096 && !error; ++guard) {
      ngtcp2_vec vec[2];
      size_t nvec = 0;
      int64_t sid = -1;
      if (stream >= 0 && sent_offset < send.End()) {
        nvec = send.Pieces(sent_offset, vec);
        sid = stream;
      }
      ngtcp2_path_storage ps_storage;
      ngtcp2_path_storage_zero(&ps_storage);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize ndatalen = -1;
      uint8_t* dest = out.data() + used;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps_storage.path, &pi, dest, ps,
                                                       &ndatalen, NGTCP2_WRITE_STREAM_FLAG_MORE,
                                                       sid, nvec ? vec : nullptr, nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          sent_offset += static_cast<uint64_t>(ndatalen);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
          // Flow control: send the rest of the packet without stream data.
          const ngtcp2_ssize m = ngtcp2_conn_writev_stream(conn, &ps_storage.path, &pi, dest, ps,
                                                           nullptr, 0, -1, nullptr, 0, ts);
          if (m > 0) add(static_cast<size_t>(m));
          break;
        }
        Fail(base::Errorf("QUIC write: %s", ngtcp2_strerror(static_cast<int>(n))));
        return;
      }
      if (ndatalen > 0) sent_offset += static_cast<uint64_t>(ndatalen);
      if (n == 0) break;
      add(static_cast<size_t>(n));
    }
    send_batch();
    // Pacing counts from the last batch sent. Packets without stream data
    // (acknowledgements, window updates) are counted in with a later batch:
    // pacing each alone would wake the timer thread for nothing after every
    // acknowledgement a receiver sends.
    if (sent_offset != sent_before || unpaced >= kUnpacedLimit) {
      ngtcp2_conn_update_pkt_tx_time(conn, Now());
      unpaced = 0;
    }
  }

  // Whom to wake: readers when data or the stream's end came, a writer
  // when a good part of the buffer is free again. Under mu.
  struct Wake {
    bool readers = false, writers = false, timer = false;
  };
  Wake TakeWakeLocked() {
    Wake w;
    w.readers = readers > 0 && arrived;
    w.writers = writers > 0 && send.Room() >= kWriterWake;
    w.timer = RearmDueLocked();
    if (w.readers) arrived = false;
    return w;
  }

  // Ends a step taken under mu: releases the lock and then wakes whom it
  // concerns, so that none of them wakes only to wait for the lock.
  void Finish(std::unique_lock<std::mutex>& lock) {
    const Wake wake = TakeWakeLocked();
    lock.unlock();
    if (wake.readers) readable.notify_all();
    if (wake.writers) writable.notify_all();
    if (wake.timer) timer_cv.notify_all();
  }

  // Feeds one datagram to ngtcp2; false when the connection has ended. Under mu.
  bool ReceiveLocked(const uint8_t* data, size_t n, ngtcp2_tstamp ts) {
    ngtcp2_pkt_info pi{};
    const ngtcp2_path p = Path();
    const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, n, ts);
    if (rv == 0) return true;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      Fail(base::ErrClosed);
    } else if (rv == NGTCP2_ERR_CRYPTO && notes.refusal) {
      ERR_clear_error();
      Fail(*notes.refusal);
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      Fail(tls::cryptoutil::OpenSSLError(
          base::Sprintf("QUIC TLS alert %d", ngtcp2_conn_get_tls_alert2(conn))));
    } else {
      Fail(base::Errorf("QUIC read: %s", ngtcp2_strerror(rv)));
    }
    SendCloseLocked(rv);
    return false;
  }

  // The path's receiver, on its reader thread: the whole batch is taken in
  // before answering, so that one flush acknowledges all of it.
  void OnDatagrams(std::span<const base::ByteView> batch) {
    std::unique_lock lock(mu);
    if (stop || error) return;
    if (batch.empty()) {
      Fail(base::ErrClosed);
      return;
    }
    if (!conn) {
      constexpr size_t kEarly = 64;
      for (const auto& d : batch) {
        if (early.size() < kEarly) early.emplace_back(d.begin(), d.end());
      }
      cv.notify_all();
      return;
    }
    const ngtcp2_tstamp ts = Now();
    for (const auto& d : batch) {
      if (!ReceiveLocked(d.data(), d.size(), ts)) return;
    }
    FlushLocked();
    Finish(lock);
  }

  // The connection's timers: loss detection, acknowledgement delay, pacing,
  // keep-alive and idle time-out.
  void TimerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (stop || error) return;
      timer_due = FromTs(ngtcp2_conn_get_expiry2(conn));
      if (timer_due == base::MonoTime::max()) {
        timer_cv.wait(lock);
      } else {
        timer_cv.wait_until(lock, timer_due);
      }
      timer_due = base::MonoTime::max();
      if (stop || error) return;
      // Woken for a deadline that another thread's sending has moved on.
      if (Now() < ngtcp2_conn_get_expiry2(conn)) continue;
      const int rv = ngtcp2_conn_handle_expiry(conn, Now());
      if (rv != 0) {
        Fail(rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || !handshake_done
                 ? ErrQUICHandshakeTimeout
                 : base::Error("QUIC idle timeout"));
        return;
      }
      FlushLocked();
      Finish(lock);
      lock.lock();
    }
  }

  // A transport error close after a failed read; under mu.
  void SendCloseLocked(int liberr) {
    if (close_sent) return;
    close_sent = true;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    std::array<uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                              settings.packet_size, &ccerr, Now());
    if (n > 0) (void)path->WriteBatch({buf.data(), static_cast<size_t>(n)}, 0, remote);
  }

  base::Status Start(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                     const ngtcp2_cid* original_dcid, uint32_t version) {
    std::call_once(g_init, [] { ngtcp2_crypto_ossl_init(); });
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = NewConnectionID;
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      auto* self = static_cast<Impl*>(ud);
      self->handshake_done = true;
      self->cv.notify_all();
      return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) {
      auto* self = static_cast<Impl*>(ud);
      if (self->stream < 0) self->stream = id;
      self->cv.notify_all();
      return 0;
    };
    // Stream data is kept in order in the ring; readers are woken once the
    // whole batch of datagrams has been taken in.
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                             const uint8_t* data, size_t len, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (id != self->stream) return 0;
      // Flow control keeps the unread bytes within the largest window, which
      // the ring holds; a peer past it is refused by ngtcp2 before this.
      if (self->recv.Append({data, len}) != len) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->stream_fin = true;
      self->arrived = true;
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen,
                                     void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (id != self->stream) return 0;
      self->send.Release(offset + datalen);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (id == self->stream) {
        self->stream_fin = true;
        self->arrived = true;
      }
      return 0;
    };

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = Now();
    st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count());
    st.max_tx_udp_payload_size = settings.packet_size;
    st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = 1;
    st.max_window = settings.max_connection_window;
    st.max_stream_window = settings.max_stream_window;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = settings.peer_bidi_streams;
    params.initial_max_streams_uni = settings.peer_uni_streams;
    params.initial_max_stream_data_bidi_local = settings.stream_window;
    params.initial_max_stream_data_bidi_remote = settings.stream_window;
    params.initial_max_stream_data_uni = settings.stream_window;
    params.initial_max_data = settings.connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count());
    params.max_udp_payload_size = settings.packet_size;
    params.disable_active_migration = 1;
    if (original_dcid) {
      params.original_dcid = *original_dcid;
      params.original_dcid_present = 1;
    }

    remote = path->RemoteAddr();
    local_len = base::ToSockaddr(path->LocalAddr(), local_sa);
    remote_len = base::ToSockaddr(remote, remote_sa);
    const ngtcp2_path p = Path();
    int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &p, version, &cb, &st, &params,
                                             nullptr, this)
                    : ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, version, &cb, &st, &params,
                                             nullptr, this);
    if (rv != 0) return base::Errorf("QUIC connection: %s", ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(conn,
                                       static_cast<ngtcp2_duration>(settings.keep_alive.count()));

    if (ngtcp2_crypto_ossl_ctx_new(&ossl, ssl.get()) != 0) return base::Error("QUIC TLS context");
    const int cfg = server ? ngtcp2_crypto_ossl_configure_server_session(ssl.get())
                           : ngtcp2_crypto_ossl_configure_client_session(ssl.get());
    if (cfg != 0) return tls::cryptoutil::OpenSSLError("QUIC TLS session");
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Impl*>(r->user_data)->conn; };
    ref.user_data = this;
    SSL_set_app_data(ssl.get(), &ref);
    tls::tlsconn::AttachNotes(ssl.get(), &notes);
    if (server) {
      SSL_set_accept_state(ssl.get());
    } else {
      SSL_set_connect_state(ssl.get());
    }
    ngtcp2_conn_set_tls_native_handle(conn, ossl);
    return base::Ok();
  }

  base::Status WaitHandshake(const base::Context& ctx) {
    auto wake = ctx.AfterFunc([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handshake_done || error || ctx.Done(); });
    if (handshake_done && !error) return base::Ok();
    if (error) return *error;
    return *ctx.Err();
  }
};

quicConnection::quicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
quicConnection::~quicConnection() = default;

base::Result<std::unique_ptr<quicConnection>> quicConnection::Dial(const base::Context& ctx,
                                                                   std::unique_ptr<packetPath> path,
                                                                   tls::cryptoutil::SSLPtr ssl,
                                                                   const quicSettings& s) {
  if (!ssl) return tls::cryptoutil::OpenSSLError("QUIC TLS session");
  auto impl = std::make_unique<Impl>(s);
  impl->path = std::move(path);
  impl->ssl = std::move(ssl);
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  RAND_bytes(dcid.data, static_cast<int>(dcid.datalen));
  RAND_bytes(scid.data, static_cast<int>(scid.datalen));
  TRY(impl->Start(dcid, scid, nullptr, NGTCP2_PROTO_VER_V1));
  Impl* raw = impl.get();
  impl->path->SetReceiver([raw](std::span<const base::ByteView> b) { raw->OnDatagrams(b); });
  {
    std::unique_lock lock(impl->mu);
    impl->FlushLocked();
    impl->Finish(lock);
  }
  impl->timer = std::thread([raw] { raw->TimerLoop(); });
  TRY(impl->WaitHandshake(ctx));
  return std::unique_ptr<quicConnection>(new quicConnection(std::move(impl)));
}

base::Result<std::unique_ptr<quicConnection>> quicConnection::Accept(
    const base::Context& ctx, std::unique_ptr<packetPath> path, tls::cryptoutil::SSLPtr ssl,
    const quicSettings& s) {
  if (!ssl) return tls::cryptoutil::OpenSSLError("QUIC TLS session");
  auto impl = std::make_unique<Impl>(s);
  impl->path = std::move(path);
  impl->ssl = std::move(ssl);
  impl->server = true;
  Impl* raw = impl.get();
  // Until a client's first packet comes, datagrams wait in `early`.
  impl->path->SetReceiver([raw](std::span<const base::ByteView> b) { raw->OnDatagrams(b); });
  {
    auto wake = ctx.AfterFunc([raw] {
      std::lock_guard lock(raw->mu);
      raw->cv.notify_all();
    });
    std::unique_lock lock(impl->mu);
    ngtcp2_pkt_hd hd;
    for (;;) {
      impl->cv.wait(lock, [&] { return !impl->early.empty() || impl->error || ctx.Done(); });
      if (impl->error) return *impl->error;
      if (auto err = ctx.Err()) return *err;
      const base::Bytes& first = impl->early.front();
      if (ngtcp2_accept(&hd, first.data(), first.size()) == 0) break;
      impl->early.pop_front();
    }
    ngtcp2_cid scid;
    scid.datalen = 18;
    RAND_bytes(scid.data, static_cast<int>(scid.datalen));
    TRY(impl->Start(hd.scid, scid, &hd.dcid, hd.version));
    for (; !impl->early.empty(); impl->early.pop_front()) {
      ngtcp2_pkt_info pi{};
      const ngtcp2_path p = impl->Path();
      const base::Bytes& d = impl->early.front();
      const int rv = ngtcp2_conn_read_pkt(impl->conn, &p, &pi, d.data(), d.size(), Now());
      if (rv != 0) return base::Errorf("QUIC read: %s", ngtcp2_strerror(rv));
    }
    impl->FlushLocked();
    impl->Finish(lock);
  }
  impl->timer = std::thread([raw] { raw->TimerLoop(); });
  TRY(impl->WaitHandshake(ctx));
  return std::unique_ptr<quicConnection>(new quicConnection(std::move(impl)));
}

base::Status quicConnection::OpenStream(const base::Context& ctx) {
  std::lock_guard lock(impl_->mu);
  if (impl_->error) return *impl_->error;
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return base::Errorf("open QUIC stream: %s", ngtcp2_strerror(rv));
  impl_->stream = id;
  return base::Ok();
}

base::Status quicConnection::AcceptStream(const base::Context& ctx) {
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stream >= 0 || impl_->error || ctx.Done(); });
  if (impl_->stream >= 0) return base::Ok();
  if (impl_->error) return *impl_->error;
  return *ctx.Err();
}

base::Result<size_t> quicConnection::Read(base::MutableByteView buf,
                                          std::optional<base::MonoTime> deadline) {
  std::unique_lock lock(impl_->mu);
  auto ready = [&] {
    return impl_->recv.Size() > 0 || impl_->stream_fin || impl_->error.has_value() || impl_->stop ||
           (deadline && base::MonoClock::now() >= *deadline);
  };
  if (!ready()) {
    ++impl_->readers;
    if (deadline) {
      impl_->readable.wait_until(lock, *deadline, ready);
    } else {
      impl_->readable.wait(lock, ready);
    }
    --impl_->readers;
  }
  if (impl_->recv.Size() == 0) {
    if (impl_->stop) return base::ErrClosed;
    if (impl_->error) return *impl_->error;
    if (impl_->stream_fin) return base::ErrEOF;
    return base::ErrDeadlineExceeded;
  }
  const size_t n = impl_->recv.Take(buf);
  // Give the window back as the application consumes, and tell the peer.
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, impl_->stream, n);
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
  if (!impl_->error) {
    impl_->FlushLocked();
    impl_->Finish(lock);
  }
  return n;
}

base::Result<size_t> quicConnection::Write(base::ByteView data,
                                           std::optional<base::MonoTime> deadline) {
  size_t written = 0;
  std::unique_lock lock(impl_->mu);
  while (written < data.size()) {
    // A full buffer waits until a good part of it is free, as the
    // acknowledgements' wake-up does.
    auto room = [&] {
      return impl_->send.Room() >= kWriterWake || impl_->error.has_value() || impl_->stop ||
             (deadline && base::MonoClock::now() >= *deadline);
    };
    if (impl_->send.Room() == 0) {
      ++impl_->writers;
      if (deadline) {
        impl_->writable.wait_until(lock, *deadline, room);
      } else {
        impl_->writable.wait(lock, room);
      }
      --impl_->writers;
    }
    if (impl_->stop) return base::ErrClosed;
    if (impl_->error) return *impl_->error;
    if (impl_->send.Room() == 0) return base::ErrDeadlineExceeded;
    // Fill the buffer as far as it goes, then send from this thread.
    written += impl_->send.Append(data.subspan(written));
    impl_->FlushLocked();
    impl_->Finish(lock);
    if (written < data.size()) lock.lock();
  }
  return written;
}

void quicConnection::WakeStream() {
  std::lock_guard lock(impl_->mu);
  impl_->cv.notify_all();
  impl_->readable.notify_all();
  impl_->writable.notify_all();
}

void quicConnection::Close(uint64_t code, std::string_view reason) {
  std::lock_guard lock(impl_->mu);
  if (impl_->close_sent) return;
  impl_->close_sent = true;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                     reason.size());
  std::array<uint8_t, 1500> out;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      impl_->conn, &ps.path, &pi, out.data(), impl_->settings.packet_size, &ccerr, Now());
  if (n > 0) (void)impl_->path->WriteBatch({out.data(), static_cast<size_t>(n)}, 0, impl_->remote);
  impl_->stop = true;
  impl_->Fail(base::ErrClosed);
}

session::TLSState quicConnection::ConnectionState() const {
  session::TLSState s;
  SSL* ssl = impl_->ssl.get();
  std::lock_guard lock(impl_->mu);
  s.HandshakeComplete = impl_->handshake_done;
  s.Version = static_cast<uint16_t>(SSL_version(ssl));
  if (const char* g = SSL_get0_group_name(ssl)) s.Group = g;
  s.DidResume = SSL_session_reused(ssl) != 0;
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  s.ExportKeyingMaterial = [ssl](std::string_view label, base::ByteView ctx,
                                 size_t n) -> base::Result<base::Bytes> {
    base::Bytes out(n);
    if (SSL_export_keying_material(ssl, out.data(), n, label.data(), label.size(), ctx.data(),
                                   ctx.size(), 1) != 1) {
      return tls::cryptoutil::OpenSSLError("export keying material");
    }
    return out;
  };
  return s;
}

base::IPPort quicConnection::LocalAddr() const { return impl_->path->LocalAddr(); }
base::IPPort quicConnection::RemoteAddr() const { return impl_->path->RemoteAddr(); }

}  // namespace quarrix::transport::icequic
