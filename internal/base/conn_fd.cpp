/*
 * Implements a Conn over a socket descriptor. Read and Write try the transfer first and, when it
 * would block, wait in ppoll on the socket and a wake descriptor, so Close or a new deadline from
 * another thread can interrupt them. Each direction has its own mutex, deadline and wake
 * descriptor, which lets a read and a write run side by side. The shared state is guarded by mu_.
 * After Close, the descriptors stay open until the last running call leaves, so their numbers
 * cannot be reused under it.
 */
#include "internal/base/conn_fd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace quarrix::base::conndetail {

Result<WakeFd> WakeFd::Make() {
  WakeFd w;
  if (base::sys::OpenWake(w.fds_) != 0) return Errorf("eventfd: %w", ErrnoError(errno));
  return w;
}

WakeFd& WakeFd::operator=(WakeFd&& o) noexcept {
  if (this != &o) {
    // Releases what this object held before taking over the other's descriptors. Without the
    // self-move test it would drop the very ones it is to keep.
    Reset();
    fds_ = std::exchange(o.fds_, {});
  }
  return *this;
}

Result<Ready> WaitFd(int fd, short events, const WakeFd& wake, std::optional<MonoTime> deadline) {
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      // Computed again on each pass, so an interrupted poll does not lengthen the total wait.
      auto left = *deadline - MonoClock::now();
      if (left <= Duration::zero()) return Ready::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // A remaining 1.5 s becomes 1 second and 500,000,000 nanoseconds.
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      tsp = &ts;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::ppoll(fds, 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %w", ErrnoError(errno));
    }
    if (n == 0) continue;  // re-checks the clock above
    // The wake comes first even if the socket is ready too; the caller's retry finds the socket
    // still ready. Draining keeps the same signal from ending the next wait.
    if (fds[1].revents != 0) {
      wake.Drain();
      return Ready::kWoken;
    }
    return Ready::kFd;  // includes POLLERR/POLLHUP: the next syscall reports them
  }
}

// The length is checked before each cast. Other families and addresses that are too short give an
// empty string.
std::string FormatSockaddr(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return Sprintf("%s:%d", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
      return Sprintf("%s:%d", ip, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    // A scoped address needs its interface to be usable, as in "[fe80::1%eth0]:22". The number
    // stands in when the interface has no name.
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(in6->sin6_scope_id);
    }
    return JoinHostPort(host, std::to_string(port));
  }
  return "";
}

namespace {
Addr AddrOf(int fd, const std::string& network, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int rc = peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len);
  if (rc != 0) return Addr{network, ""};
  return Addr{network, FormatSockaddr(sa, len)};
}
}  // namespace

Addr LocalAddrOf(int fd, const std::string& network) { return AddrOf(fd, network, false); }
Addr PeerAddrOf(int fd, const std::string& network) { return AddrOf(fd, network, true); }

Error ContextEnded(const Error& ctx_err) {
  // A context deadline is also an i/o timeout to callers that test for one.
  if (Is(ctx_err, ErrContextDeadline)) return ctx_err.Tagged(ErrDeadlineExceeded);
  return ctx_err;
}

// --- FdConn ---

Result<std::unique_ptr<FdConn>> FdConn::Make(int fd, Addr local, Addr remote) {
  // Takes over fd even on failure, so callers must not close it again. If the first wake
  // descriptor fails, its error is carried into w and no second one is opened.
  auto r = WakeFd::Make();
  auto w = r ? WakeFd::Make() : Result<WakeFd>(r.error());
  if (!r || !w) {
    ::close(fd);
    return r ? w.error() : r.error();
  }
  return std::unique_ptr<FdConn>(
      new FdConn(fd, std::move(*r), std::move(*w), std::move(local), std::move(remote)));
}

FdConn::FdConn(int fd, WakeFd rwake, WakeFd wwake, Addr local, Addr remote)
    : fd_(fd),
      read_wake_(std::move(rwake)),
      write_wake_(std::move(wwake)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

// Releases without looking at inflight_, so no call may still be running when the object is
// destroyed.
FdConn::~FdConn() {
  std::lock_guard l(mu_);
  closed_ = true;
  ReleaseLocked();
}

Error FdConn::OpError(std::string_view op, const Error& cause) const {
  if (local_.network == "pipe") return Errorf("%s pipe: %w", op, cause);
  return Errorf("%s %s %s->%s: %w", op, local_.network, local_.address, remote_.address, cause);
}

// Testing closed_ and counting the call happen under one lock, so either Close sees the call in
// inflight_ or the call sees closed_.
bool FdConn::Enter(bool& active) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  ++inflight_;
  active = true;
  return true;
}

void FdConn::Leave(bool& active) {
  std::lock_guard l(mu_);
  active = false;
  // When Close found calls running it left the descriptors open; the last call to leave closes
  // them here.
  if (--inflight_ == 0 && closed_) ReleaseLocked();
}

// Needs mu_ held. The flag matters because the destructor also runs after Close: a second close
// could hit a descriptor number that has since been given to something else.
void FdConn::ReleaseLocked() {
  if (released_) return;
  released_ = true;
  ::close(fd_);
  read_wake_.Reset();
  write_wake_.Reset();
}

// Closed takes precedence over an expired deadline. The deadline is copied out under the lock so
// the caller can wait on it without holding mu_.
std::optional<Error> FdConn::Check(bool read, std::optional<MonoTime>* deadline) {
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed;
    *deadline = read ? read_deadline_ : write_deadline_;
  }
  if (*deadline && MonoClock::now() >= **deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

Result<size_t> FdConn::Read(MutableByteView buf) {
  std::lock_guard serial(read_mu_);
  if (!Enter(reading_)) return OpError("read", ErrClosed);
  InflightGuard leave{this, reading_};
  for (;;) {
    std::optional<MonoTime> deadline;
    if (auto e = Check(true, &deadline)) return OpError("read", *e);
    // Placed after Check, so an empty read still reports a closed conn or a passed deadline. With
    // no room, recv would return 0, which below means end of stream.
    if (buf.empty()) return size_t{0};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n == 0) {
      std::lock_guard l(mu_);
      if (closed_) return OpError("read", ErrClosed);  // our own shutdown, not the peer's
      return ErrEOF;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      std::lock_guard l(mu_);
      if (closed_) return OpError("read", ErrClosed);
      return OpError("read", Errorf("read: %w", ErrnoError(err)));
    }
    // The kind of wake-up does not matter: the loop starts over, and Check finds a close, an
    // expired deadline or the new one to wait for.
    auto r = WaitFd(fd_, POLLIN, read_wake_, deadline);
    if (!r) return OpError("read", r.error());
  }
}

Result<size_t> FdConn::Write(ByteView buf) {
  std::lock_guard serial(write_mu_);
  if (!Enter(writing_)) return OpError("write", ErrClosed);
  InflightGuard leave{this, writing_};
  // Writes everything unless an error stops it; bytes already sent are
  // reported first and the error comes with the next call.
  size_t done = 0;
  for (;;) {
    std::optional<MonoTime> deadline;
    if (auto e = Check(false, &deadline)) {
      // If 6 of 10 bytes are out when the deadline passes, this returns 6, and a following call
      // reports the timeout while that deadline stands.
      if (done > 0) return done;
      return OpError("write", *e);
    }
    if (buf.empty()) return size_t{0};
    ssize_t n = base::sys::SendNoSignal(fd_, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += size_t(n);
      if (done == buf.size()) return done;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (done > 0) return done;
      std::lock_guard l(mu_);
      if (closed_) return OpError("write", ErrClosed);
      return OpError("write", Errorf("write: %w", ErrnoError(err)));
    }
    auto r = WaitFd(fd_, POLLOUT, write_wake_, deadline);
    if (!r) return done > 0 ? Result<size_t>(done) : OpError("write", r.error());
  }
}

// A second Close fails with ErrClosed rather than Ok.
Status FdConn::Close() {
  std::lock_guard l(mu_);
  if (closed_) return OpError("close", ErrClosed);
  closed_ = true;
  if (inflight_ == 0) {
    ReleaseLocked();
    return Ok();
  }
  // A call is inside a syscall on fd_: end the stream for the peer now, wake
  // the call, and let the last one out close the descriptors.
  ::shutdown(fd_, SHUT_RDWR);
  read_wake_.Signal();
  write_wake_.Signal();
  return Ok();
}

// Leaves closed_ unset, so reading goes on and a full Close is still needed.
Status FdConn::CloseWrite() {
  std::lock_guard l(mu_);
  if (closed_) return OpError("close", ErrClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) {
    return OpError("close", Errorf("shutdown: %w", ErrnoError(errno)));
  }
  return Ok();
}

Status FdConn::SetReadDeadline(std::optional<MonoTime> t) {
  std::lock_guard l(mu_);
  if (closed_) return OpError("set", ErrClosed);
  read_deadline_ = t;
  // A call that starts later picks up the new deadline in Check. One between Check and poll still
  // finds the signal pending, so the change is not missed; a leftover signal costs just one extra
  // pass.
  if (reading_) read_wake_.Signal();
  return Ok();
}

Status FdConn::SetWriteDeadline(std::optional<MonoTime> t) {
  std::lock_guard l(mu_);
  if (closed_) return OpError("set", ErrClosed);
  write_deadline_ = t;
  if (writing_) write_wake_.Signal();
  return Ok();
}

}  // namespace quarrix::base::conndetail
