/*
 * Starts and ends a multiplexed session and carries out its callers' requests, while a reader and
 * a writer thread move the frames. All of them meet in one Core, guarded by its mutex: calls queue
 * frames and sleep on session_cv until the state they wait for changes, the session ends or their
 * context ends. The waits written here sit in loops that check those conditions again after every
 * wake-up. Close has to shut the core down before it joins the threads.
 */
#include "internal/yamux/session.h"

#include <algorithm>
#include <limits>

#include "internal/yamux/core.h"
#include "internal/yamux/errors.h"

namespace quarrix::yamux {

using detail::Lock;

namespace {

// Wakes `cv` when ctx ends; the handle must outlive the wait and be
// destroyed with the mutex released.
base::Context::AfterFuncHandle WakeOnDone(const base::Context& ctx,
                                          const std::shared_ptr<detail::Core>& core,
                                          std::condition_variable* cv) {
  // Taking the mutex before notifying closes the gap between a waiter's check of ctx.Err and its
  // sleep; without it the wake-up could be lost.
  return ctx.AfterFunc([core, cv] {
    Lock lk(core->mu);
    cv->notify_all();
  });
}

// May return early or for another waiter's event, so callers loop and test their condition again.
void WaitCtx(std::condition_variable& cv, Lock& lk, const base::Context& ctx) {
  if (auto d = ctx.Deadline()) {
    cv.wait_until(lk, *d);
  } else {
    cv.wait(lk);
  }
}

}  // namespace

Session::Session(std::shared_ptr<base::Conn> conn, const Config& cfg, bool client)
    : core_(std::make_shared<detail::Core>(std::move(conn), cfg, client)) {
  // Each thread's lambda keeps its own reference to the core, and both start only once the core is
  // built.
  reader_ = std::jthread([core = core_] { core->ReaderLoop(); });
  writer_ = std::jthread([core = core_] { core->WriterLoop(); });
}

base::Result<std::unique_ptr<Session>> Session::Make(std::shared_ptr<base::Conn> conn,
                                                     const Config& cfg, bool client) {
  if (auto ok = VerifyConfig(cfg); !ok) {
    base::IgnoreError(conn->Close());
    return ok.error();
  }
  return std::unique_ptr<Session>(new Session(std::move(conn), cfg, client));
}

base::Result<std::unique_ptr<Session>> Session::Client(std::unique_ptr<base::Conn> conn,
                                                       const Config& cfg) {
  return Make(std::move(conn), cfg, /*client=*/true);
}

base::Result<std::unique_ptr<Session>> Session::Server(std::unique_ptr<base::Conn> conn,
                                                       const Config& cfg) {
  return Make(std::move(conn), cfg, /*client=*/false);
}

base::Result<std::unique_ptr<Session>> Session::ClientSharing(std::shared_ptr<base::Conn> parent,
                                                              const Config& cfg) {
  return Make(std::move(parent), cfg, /*client=*/true);
}

base::Result<std::unique_ptr<Session>> Session::ServerSharing(std::shared_ptr<base::Conn> parent,
                                                              const Config& cfg) {
  return Make(std::move(parent), cfg, /*client=*/false);
}

Session::~Session() { base::IgnoreError(Close()); }

base::Status Session::Close() {
  {
    Lock lk(core_->mu);
    core_->Shutdown(lk, ErrSessionShutdown, {}, /*force=*/true);
  }
  // The lock is dropped before the joins because ReaderLoop needs it to finish; joining under it
  // would deadlock. A second Close finds the threads no longer joinable.
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  return core_->CloseConn();
}

bool Session::IsClosed() const {
  Lock lk(core_->mu);
  return core_->shutdown_err.has_value();
}

std::optional<base::Error> Session::Err() const {
  Lock lk(core_->mu);
  return core_->shutdown_err;
}

size_t Session::NumStreams() const {
  Lock lk(core_->mu);
  return core_->streams.size();
}

base::Addr Session::LocalAddr() const { return core_->local_addr; }
base::Addr Session::RemoteAddr() const { return core_->remote_addr; }

base::Result<std::unique_ptr<Stream>> Session::Open(const base::Context& ctx,
                                                    uint32_t max_window) {
  auto& core = *core_;
  // Declared before the lock, so it is destroyed after the lock is released; its callback takes
  // the same mutex.
  auto wake = WakeOnDone(ctx, core_, &core.session_cv);
  Lock lk(core.mu);
  while (true) {
    if (core.shutdown_err) return core.SessionError();
    if (core.remote_goaway) return ErrRemoteGoAway;
    if (auto err = ctx.Err()) return *err;
    if (core.syns_inflight < core.cfg.accept_backlog) break;
    WaitCtx(core.session_cv, lk, ctx);
  }
  const uint32_t id = core.next_stream_id;
  // The last identifiers handed out are 0xFFFFFFFD for a client and 0xFFFFFFFC for a server, so
  // adding 2 never wraps to a used one.
  if (id >= std::numeric_limits<uint32_t>::max() - 1) return ErrStreamsExhausted;
  core.next_stream_id += 2;

  auto st = std::make_shared<detail::StreamState>(id);
  if (max_window != 0) {
    // std::clamp needs its low bound not to exceed the high one, which holds because VerifyConfig
    // refuses a session window under kInitialWindow. With a 1 MiB session, 1 becomes 256 KiB and 4
    // MiB becomes 1 MiB.
    st->max_window = std::clamp(max_window, kInitialWindow, core.cfg.max_stream_window_size);
  }
  // The stream is registered before its SYN goes out, since the peer's ACK or reset can be handled
  // as soon as the lock is released.
  st->in_map = true;
  st->syn_inflight = true;
  ++core.syns_inflight;
  core.streams.emplace(id, st);
  if (auto sent = core.SendWindowUpdate(lk, *st, kFlagSYN, /*wait=*/true); !sent) {
    core.RemoveStream(*st);
    return sent.error();
  }
  // Timed from the SYN leaving, not from queueing it.
  if (st->syn_inflight && core.cfg.stream_open_timeout > base::Duration::zero()) {
    core.AddTimer(base::MonoClock::now() + core.cfg.stream_open_timeout,
                  detail::Timer{detail::Timer::Kind::kOpen, st, 0});
  }
  return std::unique_ptr<Stream>(new Stream(core_, std::move(st)));
}

base::Result<std::unique_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  auto& core = *core_;
  auto wake = WakeOnDone(ctx, core_, &core.session_cv);
  Lock lk(core.mu);
  while (core.accept_queue.empty()) {
    if (core.shutdown_err) return core.SessionError();
    if (auto err = ctx.Err()) return *err;
    WaitCtx(core.session_cv, lk, ctx);
  }
  auto st = std::move(core.accept_queue.front());
  core.accept_queue.pop_front();
  // A stream reset while it waited in the queue is still returned, but gets no ACK; its own calls
  // then report the reset.
  if (st->in_map && !st->reset) {
    TRY(core.SendWindowUpdate(lk, *st, kFlagACK, /*wait=*/true));
  }
  return std::unique_ptr<Stream>(new Stream(core_, std::move(st)));
}

base::Status Session::GoAway() {
  auto& core = *core_;
  Lock lk(core.mu);
  if (core.shutdown_err) return core.SessionError();
  // Set before the frame is queued, so IncomingStream refuses every SYN handled from here on.
  core.local_goaway = true;
  return core.SendAndWait(lk,
                          detail::OutFrame{EncodeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal)},
                          /*control=*/true, core.session_cv);
}

base::Result<base::Duration> Session::Ping(const base::Context& ctx) {
  auto& core = *core_;
  auto wake = WakeOnDone(ctx, core_, &core.session_cv);
  Lock lk(core.mu);
  if (core.shutdown_err) return core.SessionError();
  const uint32_t id = core.next_ping_id++;
  // Lives on this stack frame while HandlePing can reach it through pings, so every path below has
  // to come to the erase.
  detail::PingWait wait;
  core.pings.emplace(id, &wait);
  const auto start = base::MonoClock::now();
  auto limit = start + core.cfg.connection_write_timeout;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;

  base::Status result =
      core.QueueControl(lk, detail::OutFrame{EncodeHeader(FrameType::kPing, kFlagSYN, 0, id)});
  // An answer is looked for first, so one that came just as the limit passed still counts.
  while (result && !wait.acked) {
    if (core.shutdown_err) {
      result = core.SessionError();
    } else if (auto err = ctx.Err()) {
      result = *err;
    } else if (base::MonoClock::now() >= limit) {
      result = ErrPingTimeout;
    } else {
      core.session_cv.wait_until(lk, limit);
    }
  }
  core.pings.erase(id);
  if (!result) return result.error();
  return base::MonoClock::now() - start;
}

}  // namespace quarrix::yamux
