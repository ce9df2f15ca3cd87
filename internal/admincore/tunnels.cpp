// Tunnels: a loopback port whose connections each reach one exact target
// through the device, in a "tcp-forward" stream of their own, each framed
// by its own audit records.
#include <algorithm>
#include <map>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/ipaddr.h"
#include "internal/base/scope.h"
#include "internal/base/time.h"
#include "internal/streamlife/idle.h"
#include "internal/tunnel/tunnel.h"

namespace quarrix::admincore {

namespace {

// Zero and negative durations are refused and the limit itself is allowed: 30 minutes passes, 30
// minutes and one nanosecond does not.
bool ValidDuration(base::Duration d) {
  return d > base::Duration::zero() && d <= kMaxTunnelDuration;
}

// All three must hold: the text parses as an IP and port, is already in canonical form, and names
// a loopback address. A host name is refused, and so is a port written as 08080.
bool LoopbackListen(std::string_view listen) {
  auto addr = base::ParseIPPort(listen);
  return addr && tunnel::CanonicalAddress(listen) && addr->ip.IsLoopback();
}

}  // namespace

// Accepts connections until the listener fails or the context ends, runs forward for each on a
// thread of its own, and returns once those threads are joined. The workers use this function's
// locals by reference, so the join has to come before the return.
base::Status serveTunnel(const base::Context& ctx, const base::CancelFunc& cancel,
                         base::Listener& listener,
                         const std::function<void(const base::Context&, base::Conn&)>& forward) {
  auto watcher = ctx.AfterFunc([&listener] { base::IgnoreError(listener.Close()); });

  std::mutex mu;
  int busy = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::jthread> workers;
  std::vector<uint64_t> finished;
  // A worker cannot join itself, so it leaves its id in finished and the accepting thread joins it
  // here. workers.at cannot miss, since the same loop put each id in the map.
  auto reap = [&] {
    std::vector<std::jthread> done;
    {
      std::lock_guard lk(mu);
      for (uint64_t id : finished) {
        done.push_back(std::move(workers.at(id)));
        workers.erase(id);
      }
      finished.clear();
    }
    // done's threads join here, outside the lock their last step takes.
  };

  base::Status result;
  for (;;) {
    auto accepted = listener.Accept(ctx);
    if (!accepted) {
      // Cancellation and a closed listener are ordinary ways to stop, so neither becomes the
      // tunnel's error. Any other failure ends serving at once, with no retry.
      if (!ctx.Done() && !base::Is(accepted.error(), base::ErrClosed)) result = accepted.error();
      break;
    }
    reap();
    std::shared_ptr<base::Conn> conn = std::move(*accepted);
    std::lock_guard lk(mu);
    // A connection over the limit is closed at once, not queued: with four busy the fifth is
    // dropped and uses up no id, and a later one is served once busy falls to 3.
    if (busy >= kTunnelSlots) {
      base::IgnoreError(conn->Close());
      continue;
    }
    ++busy;
    const uint64_t id = next_id++;
    workers.emplace(id, std::jthread([&, id, conn] {
                      forward(ctx, *conn);
                      base::IgnoreError(conn->Close());
                      std::lock_guard worker_lk(mu);
                      --busy;
                      finished.push_back(id);
                    }));
  }
  // Serving is over whatever ended it: the context goes, and the watcher
  // with it.
  cancel();
  watcher.Stop();
  // The threads are moved out first because the join must not hold mu, which a worker still
  // running needs for its last step. The cancel above tells long connections to end instead of
  // running out their time.
  std::map<uint64_t, std::jthread> left;
  {
    std::lock_guard lk(mu);
    left.swap(workers);
  }
  left.clear();  // joins
  return result;
}

TunnelService::~TunnelService() {
  base::IgnoreError(Close());
  if (serving_.joinable()) serving_.join();
}

// The listener closes before the cancel because the cancel makes the watcher in serveTunnel close
// it too, and the error to return is the one from this first close.
base::Status TunnelService::Close() {
  base::Status closed = listener_->Close();
  cancel_();
  return closed;
}

void TunnelService::Finish(base::Status result) {
  std::lock_guard lk(mu_);
  done_ = std::move(result);
  cv_.notify_all();
}

base::Status TunnelService::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_.has_value(); });
  return *done_;
}

// Checks the arguments, then the stored pairing, and opens the port only after both pass. The
// tunnel's context derives from ctx, so cancelling ctx later ends the tunnel as well.
base::Result<std::unique_ptr<TunnelService>> Client::StartTunnel(const base::Context& ctx,
                                                                 std::string_view listen,
                                                                 std::string_view target,
                                                                 base::Duration duration) const {
  if (!LoopbackListen(listen)) {
    return base::Error("listen address must be a canonical loopback IP:port");
  }
  if (!tunnel::CanonicalAddress(target)) {
    return base::Error("target must be a canonical exact IP:port");
  }
  if (!ValidDuration(duration)) {
    return base::Error("tunnel duration must be between zero and 30 minutes");
  }
  const node::Local local = TRY(load(*this));
  const state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config_.AgentSubject, config_.AgentInstance));
  if (record.AuthorizationKind == state::kAuthorizationDelegation) {
    // The interval is half-open: for 100 to 200, the seconds 100 and 199 pass and 200 is refused.
    const int64_t now = base::UnixSeconds(now_());
    if (now < record.NotBeforeUnix || now >= record.NotAfterUnix) {
      return base::Error("delegated Agent authorization is outside its validity interval");
    }
  }
  const auto& allowed = record.Permissions.TCPTargets;
  if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) {
    return base::Errorf(
        "target-not-authorized: device %s does not authorize %s for direct Agent forwarding; use "
        "an authorized target or an enabled Owner SSH forward; the global Owner switch does not "
        "change Agent pairing permissions",
        record.Peer.SubjectID, target);
  }

  auto [tunnel_ctx, cancel] = base::WithCancel(ctx);
  auto listener = base::ListenTCP(listen);
  if (!listener) {
    cancel();
    return listener.error();
  }
  TunnelInfo info{
      .Mode = "agent", .Listen = (*listener)->LocalAddr().address, .Target = std::string(target)};
  std::unique_ptr<TunnelService> service(
      new TunnelService(std::move(info), std::move(*listener), cancel));
  // The thread works on copies of the client, the target and the duration, because the caller's
  // may be gone before the tunnel ends. svc stays valid since the service's destructor joins this
  // thread.
  service->serving_ = std::jthread([this_client = *this, svc = service.get(), tunnel_ctx, cancel,
                                    target = std::string(target), duration] {
    svc->Finish(serveTunnel(tunnel_ctx, cancel, *svc->listener_,
                            [&](const base::Context& c, base::Conn& conn) {
                              // A failed connection ends alone; the tunnel goes on.
                              base::IgnoreError(forward(this_client, c, conn, target, duration));
                            }));
  });
  return service;
}

base::Status Client::ForwardTCP(const base::Context& ctx, base::Conn& conn, std::string_view target,
                                base::Duration duration) const {
  if (!tunnel::CanonicalAddress(target) || !ValidDuration(duration)) {
    return base::Error("invalid exact TCP target or duration");
  }
  return forward(*this, ctx, conn, target, duration);
}

base::Status Client::ForwardTCPIdle(const base::Context& ctx, base::Conn& conn,
                                    std::string_view target) const {
  if (!tunnel::CanonicalAddress(target)) return base::Error("invalid exact TCP target");
  // The zero duration sets no limit while the context carries an idle interval above zero; forward
  // then puts no total time on the connection.
  return forward(*this, streamlife::WithIdle(ctx, streamlife::Duration(config_.SessionIdleMinutes)),
                 conn, target, base::Duration::zero());
}

// Carries one connection to target over its own stream. If opening the stream, making the id or
// starting the audit fails, it returns before the transfer begins. On return the session is closed
// first and the context released after it.
base::Status forward(const Client& c, const base::Context& ctx, base::Conn& conn,
                     std::string_view target, base::Duration duration) {
  // Without an idle interval the duration bounds the connection; with one,
  // the interval alone does.
  auto [fctx, release] = streamlife::Idle(ctx) > base::Duration::zero()
                             ? base::WithCancel(ctx)
                             : base::WithTimeout(ctx, duration);
  base::ScopeExit release_on_return([&] { release(); });

  SecureSession s = TRY(c.Open(fctx, tunnel::kStreamType));
  base::ScopeExit close_on_return([&] { base::IgnoreError(s.Close()); });

  const std::string request_id = TRY(randomID());
  OperationAudit audit = TRY(OperationAudit::Start(c, s, tunnel::kStreamType, request_id));
  tunnel::Transfer t = tunnel::Client(fctx, conn, *s.Secure, request_id, target);
  const int64_t bytes = t.Sent + t.Received;
  if (!t.Status) {
    // The failure record still carries the bytes moved before the break. If writing that record
    // fails too, the caller gets both errors joined.
    base::Status recorded = audit.Finish("failed", "forward-failed", bytes);
    if (!recorded) return base::Join(t.Status.error(), recorded.error());
    return t.Status;
  }
  return audit.Finish("completed", "", bytes);
}

}  // namespace quarrix::admincore
