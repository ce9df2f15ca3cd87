/*
 * Listens for TCP connections and hands them out through Accept, which many threads may call at
 * once. ListenTCP takes the first resolved address that can be bound and gives its socket to a
 * TCPListener. Accept registers its wake fd through Enter, then alternates between a non-blocking
 * accept and a wait until a connection, the context's end or Close stops it. The mutex guards the
 * closed state, the waiter set and the in-flight count, which together decide who closes the
 * socket: Close itself when nobody is inside, otherwise the last Accept to leave.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "internal/base/conn_fd.h"
#include "internal/base/scope.h"

namespace quarrix::base {
namespace {

using conndetail::ContextEnded;
using conndetail::FdConn;
using conndetail::Ready;
using conndetail::WakeFd;

// Each Accept call waits on a wake fd of its own, since each has its own
// context; Close wakes them all. The socket is closed once no Accept is
// inside a syscall on it.
class TCPListener final : public Listener {
 public:
  TCPListener(int fd, Addr local) : fd_(fd), local_(std::move(local)) {}
  // No Accept may still be running here: the destructor neither wakes waiters nor waits for them,
  // and the members they use go away with it.
  ~TCPListener() override {
    std::lock_guard l(mu_);
    closed_ = true;
    ReleaseLocked();
  }

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override;
  Status Close() override;
  Addr LocalAddr() const override { return local_; }

 private:
  Error OpError(const Error& cause) const {
    return Errorf("accept tcp %s: %w", local_.address, cause);
  }
  // Needs mu_ held. The flag keeps the destructor from closing the descriptor again after Close or
  // Leave has done so, when its number may already belong to something else.
  void ReleaseLocked() {
    if (released_) return;
    released_ = true;
    ::close(fd_);
  }
  // Registers a waiter; false once closed.
  bool Enter(const WakeFd* w) {
    std::lock_guard l(mu_);
    // Testing and registering under one lock leaves no gap: an Accept is either refused here or
    // present in waiters_ when Close signals.
    if (closed_) return false;
    ++inflight_;
    waiters_.insert(w);
    return true;
  }
  void Leave(const WakeFd* w) {
    std::lock_guard l(mu_);
    waiters_.erase(w);
    // After Close, the last Accept to leave closes the socket. Closing it sooner could let a
    // reused descriptor number reach another thread's accept.
    if (--inflight_ == 0 && closed_) ReleaseLocked();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  const int fd_;
  const Addr local_;
  std::mutex mu_;
  bool closed_ = false;
  bool released_ = false;
  int inflight_ = 0;
  // Borrowed pointers to wake fds on the stacks of running Accept calls; each must be erased
  // before its WakeFd is destroyed.
  std::set<const WakeFd*> waiters_;
};

Result<std::unique_ptr<Conn>> TCPListener::Accept(const Context& ctx) {
  auto wake = WakeFd::Make();
  if (!wake) return OpError(wake.error());
  if (!Enter(&*wake)) return OpError(ErrClosed);
  // Declared after wake, so it runs before wake is destroyed and Close can never signal a dead
  // entry. on_end comes later still and is therefore stopped first.
  ScopeExit exit([&] { Leave(&*wake); });
  auto on_end = ctx.AfterFunc([&w = *wake] { w.Signal(); });

  for (;;) {
    // Each wake-up returns here, since the wait does not tell whether the context or Close caused
    // it.
    if (auto e = ctx.Err()) return OpError(ContextEnded(*e));
    if (Closed()) return OpError(ErrClosed);
    int c = base::sys::AcceptStream(fd_);
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn =
          FdConn::Make(c, conndetail::LocalAddrOf(c, "tcp"), conndetail::PeerAddrOf(c, "tcp"));
      if (!conn) return OpError(conn.error());
      return std::unique_ptr<Conn>(std::move(*conn));
    }
    // Saved at once, because the calls that follow may overwrite errno.
    int err = errno;
    // A connection that died in the queue is not the listener's failure.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // A Close that happened meanwhile is reported as ErrClosed rather than as the raw socket
      // error.
      if (Closed()) return OpError(ErrClosed);
      return OpError(Errorf("accept: %w", ErrnoError(err)));
    }
    // Several Accepts may wake for one connection; those that lose the race get EAGAIN and wait
    // again.
    auto r = conndetail::WaitFd(fd_, POLLIN, *wake, ctx.Deadline());
    if (!r) return OpError(r.error());
    if (*r == Ready::kTimeout) return OpError(ContextEnded(ErrContextDeadline));
  }
}

Status TCPListener::Close() {
  std::lock_guard l(mu_);
  if (closed_) return Errorf("close tcp %s: %w", local_.address, ErrClosed);
  closed_ = true;
  // Signalled with mu_ held, so no waiter can leave and destroy its wake fd during the loop.
  for (const WakeFd* w : waiters_) w->Signal();
  if (inflight_ == 0) ReleaseLocked();
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("listen tcp: %w", hp.error());
  auto addrs = conndetail::ResolveTCP(hp->first, hp->second, true);
  if (!addrs) return Errorf("listen tcp: %w", addrs.error());
  std::optional<Error> first;
  for (const auto& a : *addrs) {
    // The errno value arrives as an argument, so the close cannot change it. Only the first
    // address's failure is kept.
    auto fail = [&](int fd, std::string_view op, int err) {
      if (fd >= 0) ::close(fd);
      if (!first) first = Errorf("listen tcp %s: %s: %w", a.String(), op, ErrnoError(err));
    };
    int fd = base::sys::StreamSocket(a.ss.ss_family);
    if (fd < 0) {
      fail(-1, "socket", errno);
      continue;
    }
    // Lets a restarted server take its port back from connections in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a.sa(), a.len) != 0) {
      fail(fd, "bind", errno);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      fail(fd, "listen", errno);
      continue;
    }
    // Reads the address back from the socket, so a request for port 0 reports the port the kernel
    // chose.
    return std::unique_ptr<Listener>(
        std::make_unique<TCPListener>(fd, conndetail::LocalAddrOf(fd, "tcp")));
  }
  return *first;
}

}  // namespace quarrix::base
