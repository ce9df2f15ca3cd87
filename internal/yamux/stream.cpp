/*
 * Implements the caller's side of one stream as a thin handle over shared state, guarded by the
 * session core's single mutex. Read drains queued chunks and lets the core return window to the
 * peer, while Write spends send window and hands frames to the core. Blocked calls wait on the
 * stream's condition variable and recheck the state after each wake, so a change that should wake
 * them must notify it. A stream leaves the session once both FINs have passed, or on Close if it
 * was reset or the session has ended.
 */
#include "internal/yamux/stream.h"

#include <algorithm>
#include <cstring>

#include "internal/yamux/core.h"
#include "internal/yamux/errors.h"

namespace quarrix::yamux {

namespace {
// Larger writes are split so one stream cannot hold the connection for long.
constexpr size_t kMaxDataFrame = 64 * 1024;

using detail::Lock;

bool Passed(const std::optional<base::MonoTime>& deadline) {
  return deadline && base::MonoClock::now() >= *deadline;
}

// Waits once and may return early or on time-out without saying which, so callers loop and test
// their conditions again.
void WaitFor(std::condition_variable& cv, Lock& lk, const std::optional<base::MonoTime>& deadline) {
  if (deadline) {
    cv.wait_until(lk, *deadline);
  } else {
    cv.wait(lk);
  }
}
}  // namespace

Stream::Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Stream::~Stream() { base::IgnoreError(Close()); }

uint32_t Stream::ID() const { return st_->id; }

base::Addr Stream::LocalAddr() const { return core_->local_addr; }
base::Addr Stream::RemoteAddr() const { return core_->remote_addr; }

base::Status Stream::SetReadDeadline(std::optional<base::MonoTime> t) {
  Lock lk(core_->mu);
  st_->read_deadline = t;
  // Wakes a blocked Read so that it waits by the new deadline, not the one it went to sleep with.
  st_->cv.notify_all();
  return base::Ok();
}

base::Status Stream::SetWriteDeadline(std::optional<base::MonoTime> t) {
  Lock lk(core_->mu);
  st_->write_deadline = t;
  st_->cv.notify_all();
  return base::Ok();
}

base::Result<size_t> Stream::Read(base::MutableByteView buf) {
  if (buf.empty()) return 0;
  auto& core = *core_;
  auto& st = *st_;
  Lock lk(core.mu);
  while (true) {
    if (st.user_closed) return base::ErrClosed;
    if (st.reset) return ErrStreamReset;
    // Tested before the buffer, so an expired deadline fails the read even when data is ready.
    // Buffered data in turn comes before FIN and session shutdown.
    if (Passed(st.read_deadline)) return base::ErrDeadlineExceeded;
    if (st.buffered > 0) break;
    if (st.fin_received) return base::ErrEOF;
    if (core.shutdown_err) return core.SessionError();
    WaitFor(st.cv, lk, st.read_deadline);
  }
  size_t n = 0;
  while (n < buf.size() && !st.chunks.empty()) {
    auto& front = st.chunks.front();
    // With 8 bytes wanted and 3 left in the front chunk, this takes 3, recycles the chunk and
    // takes 5 from the next.
    const size_t take = std::min(buf.size() - n, front.size() - st.head_offset);
    std::memcpy(buf.data() + n, front.data() + st.head_offset, take);
    n += take;
    st.head_offset += take;
    if (st.head_offset == front.size()) {
      core.Recycle(std::move(front));
      st.chunks.pop_front();
      st.head_offset = 0;
    }
  }
  st.buffered -= n;
  // After the peer's FIN no more data is due, so it needs no further window.
  if (st.in_map && !st.fin_received) {
    // A failure here means the session ended; the next call reports it.
    base::IgnoreError(core.SendWindowUpdate(lk, st, 0, /*wait=*/false));
  }
  return n;
}

base::Result<size_t> Stream::Write(base::ByteView buf) {
  auto& core = *core_;
  auto& st = *st_;
  Lock lk(core.mu);
  // One writer at a time keeps a stream's frames in order; waiting for the
  // turn honours the deadline like any other wait.
  while (st.writing) {
    // Only the deadline is checked here; a close or reset is found in the loop below once the turn
    // comes.
    if (Passed(st.write_deadline)) return base::ErrDeadlineExceeded;
    WaitFor(st.cv, lk, st.write_deadline);
  }
  st.writing = true;
  size_t total = 0;
  std::optional<base::Error> err;
  while (total < buf.size()) {
    if (st.user_closed || st.fin_sent) {
      err = base::ErrClosed;
    } else if (st.reset) {
      err = ErrStreamReset;
    } else if (core.shutdown_err) {
      err = core.SessionError();
    } else if (Passed(st.write_deadline)) {
      err = base::ErrDeadlineExceeded;
    }
    if (err) break;
    if (st.send_window == 0) {
      WaitFor(st.cv, lk, st.write_deadline);
      continue;
    }
    // With a window of 100,000 and 200,000 bytes to send, frames of 65,536 and 34,464 go out, then
    // the loop waits for credit.
    const size_t n = std::min<uint64_t>({st.send_window, buf.size() - total, kMaxDataFrame});
    st.send_window -= n;
    detail::OutFrame f{EncodeHeader(FrameType::kData, 0, st.id, static_cast<uint32_t>(n)),
                       buf.subspan(total, n)};
    auto sent = core.SendAndWait(lk, f, /*control=*/false, st.cv, &st.write_deadline);
    if (!sent) {
      // Withdrawn before it was written: the credit is still ours.
      if (base::Is(sent.error(), base::ErrDeadlineExceeded)) st.send_window += n;
      err = sent.error();
      break;
    }
    total += n;
  }
  st.writing = false;
  st.cv.notify_all();
  // After partial progress the count wins over the error. An empty buffer returns 0 without
  // looking at the stream's state.
  if (err && total == 0) return *err;
  return total;
}

base::Status Stream::CloseWrite() {
  auto& core = *core_;
  auto& st = *st_;
  Lock lk(core.mu);
  if (st.user_closed) return base::ErrClosed;
  if (st.fin_sent) return base::Ok();
  if (st.reset) return ErrStreamReset;
  if (core.shutdown_err) return core.SessionError();
  // Set before sending, so a Write that checks meanwhile stops with ErrClosed and a second
  // CloseWrite sends no second FIN.
  st.fin_sent = true;
  auto sent = core.SendAndWait(
      lk, detail::OutFrame{EncodeHeader(FrameType::kWindowUpdate, kFlagFIN, st.id, 0)},
      /*control=*/false, st.cv);
  if (st.fin_received) core.RemoveStream(st);
  return sent;
}

base::Status Stream::Close() {
  auto& core = *core_;
  auto& st = *st_;
  Lock lk(core.mu);
  if (st.user_closed) return base::Ok();
  // Makes later Close calls return at once, and makes a Read woken by the notify below fail with
  // ErrClosed.
  st.user_closed = true;
  st.chunks.clear();
  st.head_offset = 0;
  st.buffered = 0;
  st.cv.notify_all();
  if (!st.in_map || st.reset || core.shutdown_err) {
    core.RemoveStream(st);
    return base::Ok();
  }
  base::Status sent;
  if (!st.fin_sent) {
    st.fin_sent = true;
    sent = core.SendAndWait(
        lk, detail::OutFrame{EncodeHeader(FrameType::kWindowUpdate, kFlagFIN, st.id, 0)},
        /*control=*/false, st.cv);
  }
  // Checked after the send, because the peer's FIN may have arrived during the wait.
  if (st.fin_received || !st.in_map) {
    core.RemoveStream(st);
  } else if (core.cfg.stream_close_timeout > base::Duration::zero()) {
    core.AddTimer(base::MonoClock::now() + core.cfg.stream_close_timeout,
                  detail::Timer{detail::Timer::Kind::kClose, st_, 0});
  }
  return sent;
}

}  // namespace quarrix::yamux
