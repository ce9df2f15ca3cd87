#include "internal/yamux/core.h"

#include <algorithm>

#include "internal/yamux/errors.h"

namespace quarrix::yamux::detail {

namespace {
// Control frames are tiny; the bound only stops a peer that floods pings
// while never reading from building an unbounded backlog of answers.
constexpr size_t kMaxControlQueue = 64;
}  // namespace

Core::Core(std::shared_ptr<base::Conn> conn, const Config& config, bool is_client)
    : cfg(config),
      client(is_client),
      local_addr(conn->LocalAddr()),
      remote_addr(conn->RemoteAddr()),
      next_stream_id(is_client ? 1 : 2),
      conn_(std::move(conn)) {
  next_keepalive_ = base::MonoClock::now() + cfg.keep_alive_interval;
}

void Core::Shutdown(Lock& lk, const base::Error& reason, std::optional<uint32_t> goaway,
                    bool force) {
  if (!shutdown_err) {
    shutdown_err = reason;
    if (goaway) final_frame_ = EncodeHeader(FrameType::kGoAway, 0, 0, *goaway);
    for (auto& [id, st] : streams) {
      st->in_map = false;
      st->syn_inflight = false;
      st->cv.notify_all();
    }
    streams.clear();
    accept_queue.clear();
    syns_inflight = 0;
    session_cv.notify_all();
    writer_cv.notify_all();
    space_cv.notify_all();
    PokeConn(/*read=*/true, /*write=*/false);
  }
  if (force && !force_stop_) {
    force_stop_ = true;
    PokeConn(/*read=*/false, /*write=*/true);
    writer_cv.notify_all();
  }
}

void Core::PokeConn(bool read, bool write) {
  if (conn_closed_) return;
  // A deadline in the past wakes a blocked call at once.
  const auto past = base::MonoClock::now() - std::chrono::seconds(1);
  if (read) base::IgnoreError(conn_->SetReadDeadline(past));
  if (write) base::IgnoreError(conn_->SetWriteDeadline(past));
}

base::Error Core::SessionError() const {
  if (!shutdown_err || base::Is(*shutdown_err, ErrSessionShutdown)) return ErrSessionShutdown;
  return base::Errorf("%s: %w", ErrSessionShutdown.Message(), *shutdown_err)
      .Tagged(ErrSessionShutdown);
}

base::Status Core::QueueControl(Lock& lk, OutFrame f) {
  const auto limit = base::MonoClock::now() + cfg.connection_write_timeout;
  while (!shutdown_err && control_.size() >= kMaxControlQueue) {
    if (space_cv.wait_until(lk, limit) == std::cv_status::timeout &&
        control_.size() >= kMaxControlQueue && !shutdown_err) {
      Shutdown(lk, ErrConnectionWriteTimeout);
    }
  }
  if (shutdown_err) return SessionError();
  control_.push_back(f);
  writer_cv.notify_all();
  return base::Ok();
}

base::Status Core::SendAndWait(Lock& lk, OutFrame f, bool control, std::condition_variable& cv,
                               const std::optional<base::MonoTime>* deadline) {
  if (shutdown_err) return SessionError();
  if (WriterIdle()) {
    // Nothing ahead of it: skip the hand-off to the writer thread.
    if (auto st = WriteInline(lk, f); !st) return SessionError();
    return base::Ok();
  }
  Waiter w;
  w.cv = &cv;
  f.waiter = &w;
  if (control) {
    TRY(QueueControl(lk, f));
  } else {
    data_.push_back(f);
    writer_cv.notify_all();
  }
  while (!w.done) {
    const bool can_withdraw = !control && !w.started && deadline && deadline->has_value();
    if (can_withdraw && base::MonoClock::now() >= **deadline) {
      auto it = std::find_if(data_.begin(), data_.end(),
                             [&](const OutFrame& q) { return q.waiter == &w; });
      if (it != data_.end()) data_.erase(it);
      return base::ErrDeadlineExceeded;
    }
    if (can_withdraw) {
      cv.wait_until(lk, **deadline);
    } else {
      cv.wait(lk);
    }
  }
  if (w.err) return *w.err;
  return base::Ok();
}

void Core::RemoveStream(StreamState& st) {
  if (st.in_map) {
    streams.erase(st.id);
    st.in_map = false;
  }
  if (st.syn_inflight) {
    st.syn_inflight = false;
    --syns_inflight;
    session_cv.notify_all();
  }
  st.cv.notify_all();
}

base::Status Core::SendControl(Lock& lk, OutFrame f) {
  if (shutdown_err) return SessionError();
  if (!WriterIdle()) return QueueControl(lk, f);
  if (auto st = WriteInline(lk, f); !st) return SessionError();
  return base::Ok();
}

void Core::Recycle(base::Bytes chunk) {
  constexpr size_t kMaxSpareChunks = 16;
  if (spare_chunks.size() < kMaxSpareChunks) spare_chunks.push_back(std::move(chunk));
}

void Core::AddTimer(base::MonoTime at, Timer t) {
  timers_.emplace(at, std::move(t));
  writer_cv.notify_all();
}

base::Status Core::SendWindowUpdate(Lock& lk, StreamState& st, uint16_t flags, bool wait) {
  const uint64_t max = st.max_window != 0 ? st.max_window : cfg.max_stream_window_size;
  const uint64_t used = st.buffered + st.recv_window;
  const uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  // Small updates are batched: the peer hears again once half the window
  // is free, which keeps the update traffic low.
  if (flags == 0 && delta < max / 2) return base::Ok();
  st.recv_window += delta;
  OutFrame f{EncodeHeader(FrameType::kWindowUpdate, flags, st.id, delta)};
  // Control frames go ahead of queued data: a SYN or ACK stuck behind other
  // streams' bulk data would run into the peer's open time-out. No data of
  // this stream can be queued before its SYN or ACK is out.
  if (wait) return SendAndWait(lk, f, /*control=*/true, st.cv);
  return SendControl(lk, f);
}

void Core::ThreadDone() {
  Lock lk(mu);
  if (--live_threads_ > 0 || conn_closed_) return;
  // Both threads are gone, so nothing else touches the connection.
  conn_closed_ = true;
  lk.unlock();
  base::IgnoreError(conn_->Close());
}

base::Status Core::CloseConn() {
  Lock lk(mu);
  if (conn_closed_) return base::Ok();
  conn_closed_ = true;
  lk.unlock();
  return conn_->Close();
}

}  // namespace quarrix::yamux::detail
