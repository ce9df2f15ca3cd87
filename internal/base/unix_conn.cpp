/*
 * Dials and accepts Unix-domain stream sockets with waits that end when the context does. Each
 * wait watches the descriptor together with a WakeFd that the context signals, then the loop
 * checks the context again. DialUnix and Accept pass the connected descriptor to Wrap, which
 * builds a connection that can also report the peer's uid. The listener counts running Accepts, so
 * Close wakes them and the last one out closes the descriptor.
 */
#include "internal/base/unix_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/base/conn_fd.h"
#include "internal/base/forwarding_conn.h"

namespace quarrix::base {
namespace {

using conndetail::ContextEnded;
using conndetail::FdConn;
using conndetail::Ready;
using conndetail::WakeFd;

Result<sockaddr_un> PathAddr(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The length must stay below the array size because the zeroed struct supplies the terminating
  // NUL: with a 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return Errorf("unix socket path %q is empty or too long", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// The descriptor stays readable for credentials until Close.
class unixConn final : public Forwarding<UnixConn> {
 public:
  unixConn(std::unique_ptr<FdConn> conn, int fd) : Forwarding(std::move(conn)), fd_(fd) {}
  Result<uint32_t> PeerUID() const override {
    // Held across the kernel query, so Close cannot set closed_ and go on to Forwarding::Close
    // while the number is in use here.
    std::lock_guard lk(mu_);
    if (closed_) return Errorf("peer credentials: %w", ErrClosed);
    uint32_t uid = 0;
    if (base::sys::PeerUID(fd_, &uid) != 0) {
      return Errorf("peer credentials: %w", ErrnoError(errno));
    }
    return uid;
  }
  Status Close() override {
    {
      // Set before the forwarded Close, so a later PeerUID fails instead of asking about a number
      // the kernel may have reused.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    return Forwarding::Close();
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

Result<std::unique_ptr<UnixConn>> Wrap(int fd, const std::string& path) {
  auto conn = FdConn::Make(fd, Addr{"unix", ""}, Addr{"unix", path});
  if (!conn) return conn.error();
  return std::unique_ptr<UnixConn>(std::make_unique<unixConn>(std::move(*conn), fd));
}

class unixListener final : public Listener {
 public:
  unixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~unixListener() override {
    std::lock_guard l(mu_);
    closed_ = true;
    ReleaseLocked();
  }
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    auto wake = WakeFd::Make();
    if (!wake) return wake.error();
    {
      std::lock_guard l(mu_);
      if (closed_) return Errorf("accept unix %s: %w", path_, ErrClosed);
      ++inflight_;
      waiters_.insert(&*wake);
    }
    // Runs on every return below. Being declared after wake, it takes the pointer out of waiters_
    // before wake is destroyed. With two Accepts blocked at Close, inflight_ goes 2, 1, 0 and the
    // second to leave closes the descriptor.
    struct Exit {
      unixListener* l;
      const WakeFd* w;
      ~Exit() {
        std::lock_guard g(l->mu_);
        l->waiters_.erase(w);
        if (--l->inflight_ == 0 && l->closed_) l->ReleaseLocked();
      }
    } exit{this, &*wake};
    auto on_end = ctx.AfterFunc([&w = *wake] { w.Signal(); });
    for (;;) {
      if (auto e = ctx.Err()) return Errorf("accept unix %s: %w", path_, ContextEnded(*e));
      {
        // Close may have run since registration. The inflight_ count keeps fd_ open meanwhile, so
        // the accept below cannot reach a reused number.
        std::lock_guard l(mu_);
        if (closed_) return Errorf("accept unix %s: %w", path_, ErrClosed);
      }
      int c = base::sys::AcceptStream(fd_);
      if (c >= 0) {
        auto conn = Wrap(c, path_);
        if (!conn) return conn.error();
        return std::unique_ptr<Conn>(std::move(*conn));
      }
      const int err = errno;
      // An interrupted call or a connection aborted while queued says nothing about the listener,
      // so try again.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return Errorf("accept unix %s: %w", path_, ErrnoError(err));
      }
      auto r = conndetail::WaitFd(fd_, POLLIN, *wake, ctx.Deadline());
      if (!r) return r.error();
      if (*r == Ready::kTimeout) {
        return Errorf("accept unix %s: %w", path_, ContextEnded(ErrContextDeadline));
      }
    }
  }
  Status Close() override {
    std::lock_guard l(mu_);
    if (closed_) return Errorf("close unix %s: %w", path_, ErrClosed);
    closed_ = true;
    // Signalled under mu_, which Exit needs to unregister, so no WakeFd in the set can be
    // destroyed meanwhile.
    for (const WakeFd* w : waiters_) w->Signal();
    if (inflight_ == 0) ReleaseLocked();
    return Ok();
  }
  Addr LocalAddr() const override { return Addr{"unix", path_}; }

 private:
  // Needs mu_ held. released_ keeps the destructor from closing the number a second time after
  // Close. The socket file at path_ is left in place.
  void ReleaseLocked() {
    if (released_) return;
    released_ = true;
    ::close(fd_);
  }
  const int fd_;
  const std::string path_;
  std::mutex mu_;
  bool closed_ = false;
  bool released_ = false;
  int inflight_ = 0;
  std::set<const WakeFd*> waiters_;
};

}  // namespace

Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, std::string_view path) {
  const sockaddr_un sa = TRY(PathAddr(path));
  if (auto e = ctx.Err()) return Errorf("dial unix %s: %w", path, ContextEnded(*e));
  int fd = base::sys::StreamSocket(AF_UNIX);
  if (fd < 0) return Errorf("dial unix %s: socket: %w", path, ErrnoError(errno));
  // The argument, with any errno it carries, is built before close can overwrite errno.
  auto fail = [&](Error e) -> Result<std::unique_ptr<UnixConn>> {
    ::close(fd);
    return Errorf("dial unix %s: %w", path, e);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      return fail(Errorf("connect: %w", ErrnoError(errno)));
    }
    auto wake = WakeFd::Make();
    if (!wake) return fail(wake.error());
    auto on_end = ctx.AfterFunc([&w = *wake] { w.Signal(); });
    for (;;) {
      if (auto e = ctx.Err()) return fail(ContextEnded(*e));
      auto r = conndetail::WaitFd(fd, POLLOUT, *wake, ctx.Deadline());
      if (!r) return fail(r.error());
      if (*r == Ready::kTimeout) return fail(ContextEnded(ErrContextDeadline));
      if (*r == Ready::kFd) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(Errorf("connect: %w", ErrnoError(soerr)));
  }
  return Wrap(fd, std::string(path));
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  const sockaddr_un sa = TRY(PathAddr(path));
  int fd = base::sys::StreamSocket(AF_UNIX);
  if (fd < 0) return Errorf("listen unix %s: socket: %w", path, ErrnoError(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return Errorf("listen unix %s: %w", path, ErrnoError(err));
  }
  return std::unique_ptr<Listener>(std::make_unique<unixListener>(fd, std::string(path)));
}

}  // namespace quarrix::base
