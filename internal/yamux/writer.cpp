// The session's writer thread: puts queued frames on the connection, one
// at a time and control frames first, and runs the session's timers.
#include <cstring>

#include "internal/yamux/core.h"
#include "internal/yamux/errors.h"

namespace quarrix::yamux::detail {

// Holds mu except while waiting or while WriteFrame is on the connection. Timers run before each
// look at the queues, because RunTimers can itself queue a frame or end the session.
void Core::WriterLoop() {
  Lock lk(mu);
  while (!shutdown_err) {
    RunTimers(lk);
    if (shutdown_err) break;
    // conn_writing_ is set while some thread is inside WriteFrame with mu released. Waiting then
    // keeps two frames from mixing on the connection; the end of that write notifies writer_cv.
    if ((control_.empty() && data_.empty()) || conn_writing_) {
      if (auto next = NextTimer()) {
        writer_cv.wait_until(lk, *next);
      } else {
        writer_cv.wait(lk);
      }
      continue;
    }
    OutFrame f;
    if (!control_.empty()) {
      f = control_.front();
      control_.pop_front();
      space_cv.notify_all();
    } else {
      f = data_.front();
      data_.pop_front();
    }
    // Set before WriteInline releases mu, so a waiter that looks during the write can tell its
    // frame has left the queue.
    if (f.waiter) f.waiter->started = true;
    auto st = WriteInline(lk, f);
    if (f.waiter) {
      f.waiter->done = true;
      if (!st) f.waiter->err = SessionError();
      f.waiter->cv->notify_all();
    }
  }
  // A caller's own write finishes (or fails) before anything follows it.
  while (conn_writing_) writer_cv.wait(lk);
  // A go-away explaining the end goes out unless Close wants it over now.
  if (final_frame_ && !force_stop_) {
    // WriteFrame is called directly because the session has already ended and a failure here has
    // nothing left to shut down.
    OutFrame f{*final_frame_};
    final_frame_.reset();
    base::IgnoreError(WriteFrame(lk, f));
  }
  for (auto* queue : {&control_, &data_}) {
    for (auto& f : *queue) {
      if (!f.waiter) continue;
      f.waiter->done = true;
      f.waiter->err = SessionError();
      f.waiter->cv->notify_all();
    }
    queue->clear();
  }
  space_cv.notify_all();
  lk.unlock();
  ThreadDone();
}

// A failed write may leave part of a frame on the connection, after which the peer could not find
// the next header, so a failure here ends the whole session.
base::Status Core::WriteInline(Lock& lk, const OutFrame& f) {
  auto st = WriteFrame(lk, f);
  if (!st) {
    const bool timed_out = base::Is(st.error(), base::ErrDeadlineExceeded) && !force_stop_;
    Shutdown(lk,
             timed_out ? ErrConnectionWriteTimeout : base::Errorf("write frame: %w", st.error()));
  }
  return st;
}

// Enters and returns with mu held but releases it for the write, so callers must look at shared
// state afresh afterwards. conn_writing_ also guards write_scratch_, which is used without the
// lock.
base::Status Core::WriteFrame(Lock& lk, const OutFrame& f) {
  if (force_stop_) return SessionError();
  // Set under the lock so a concurrent Close's wake-up cannot be undone.
  base::IgnoreError(conn_->SetWriteDeadline(base::MonoClock::now() + cfg.connection_write_timeout));
  conn_writing_ = true;
  lk.unlock();
  // One write per frame: header and payload leave together.
  const size_t total = kHeaderSize + f.payload.size();
  if (write_scratch_.size() < total) write_scratch_.resize(total);
  std::memcpy(write_scratch_.data(), f.header.data(), kHeaderSize);
  if (!f.payload.empty()) {
    std::memcpy(write_scratch_.data() + kHeaderSize, f.payload.data(), f.payload.size());
  }
  auto st = base::WriteAll(*conn_, base::ByteView(write_scratch_.data(), total));
  lk.lock();
  conn_writing_ = false;
  writer_cv.notify_all();
  return st;
}

std::optional<base::MonoTime> Core::NextTimer() const {
  std::optional<base::MonoTime> next;
  if (cfg.enable_keep_alive) next = next_keepalive_;
  if (!timers_.empty() && (!next || timers_.begin()->first < *next)) {
    next = timers_.begin()->first;
  }
  return next;
}

void Core::RunTimers(Lock& lk) {
  const auto now = base::MonoClock::now();
  if (cfg.enable_keep_alive && now >= next_keepalive_) {
    next_keepalive_ = now + cfg.keep_alive_interval;
    if (!keepalive_outstanding_) {
      keepalive_outstanding_ = true;
      keepalive_ping_id_ = next_ping_id++;
      control_.push_back(OutFrame{EncodeHeader(FrameType::kPing, kFlagSYN, 0, keepalive_ping_id_)});
      timers_.emplace(now + cfg.connection_write_timeout,
                      Timer{Timer::Kind::kKeepAlive, {}, keepalive_ping_id_});
    }
  }
  // now is read once, so a close timer put back for a later time is not taken again in this pass.
  while (!shutdown_err && !timers_.empty() && timers_.begin()->first <= now) {
    Timer t = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    auto st = t.stream.lock();
    switch (t.kind) {
      case Timer::Kind::kKeepAlive:
        // The id must match, or the timer of an earlier, answered ping would end the session
        // during a later one.
        if (keepalive_outstanding_ && keepalive_ping_id_ == t.ping_id) {
          Shutdown(lk, ErrKeepAliveTimeout);
        }
        break;
      case Timer::Kind::kOpen:
        // A peer that never acknowledges our streams is treated as dead.
        if (st && st->in_map && st->syn_inflight) Shutdown(lk, ErrStreamOpenTimeout);
        break;
      case Timer::Kind::kClose:
        if (st && st->in_map && !st->fin_received) {
          // Frames from the peer postpone the reset: with a 10 s time-out and a last frame at 7 s,
          // a timer firing at 10 s is put back for 17 s.
          if (const auto quiet = st->last_peer_frame + cfg.stream_close_timeout; quiet > now) {
            timers_.emplace(quiet, Timer{Timer::Kind::kClose, st, 0});
            break;
          }
          st->reset = true;
          RemoveStream(*st);
          control_.push_back(OutFrame{EncodeHeader(FrameType::kWindowUpdate, kFlagRST, st->id, 0)});
        }
        break;
    }
  }
}

}  // namespace quarrix::yamux::detail
