/*
 * Implements the socket, wake-up, process-exit, randomness and datagram calls with what macOS
 * offers: a pipe for wake-ups, a kqueue for process exit, and one system call per datagram. New
 * sockets and pipe ends pass through Prepare, which sets their flags and closes the descriptor
 * when that fails.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/event.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/sys/datagram.h"
#include "internal/base/sys/sys.h"

namespace quarrix::base::sys {

namespace {

// No SOCK_NONBLOCK / SOCK_CLOEXEC / accept4 / MSG_NOSIGNAL here: the flags
// are set on the descriptor, and SO_NOSIGPIPE keeps writes from raising
// SIGPIPE.
int Prepare(int fd, bool socket) {
  // Owns fd until it succeeds, so after a failure callers close only the other end of a pair.
  // Pipes pass socket as false because SO_NOSIGPIPE applies to sockets alone.
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      (socket && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)) {
    // close may overwrite errno, so the original reason is kept across it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int ProcessExitFd(pid_t pid) {
  const int kq = ::kqueue();
  if (kq < 0) return -1;
  struct kevent ev;
  // The kqueue polls readable while the exit event is pending; nothing here fetches that event.
  EV_SET(&ev, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &ev, 1, nullptr, 0, nullptr) != 0 || ::fcntl(kq, F_SETFD, FD_CLOEXEC) != 0) {
    const int e = errno;
    ::close(kq);
    errno = e;
    return -1;
  }
  return kq;
}

int OpenWake(WakeFds& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (Prepare(fds[0], false) < 0) {
    ::close(fds[1]);
    return -1;
  }
  if (Prepare(fds[1], false) < 0) {
    ::close(fds[0]);
    return -1;
  }
  out.poll_fd = fds[0];
  out.signal_fd = fds[1];
  return 0;
}

void SignalWake(const WakeFds& w) {
  const char one = 1;
  // EAGAIN means the pipe is full: it is signalled already.
  while (::write(w.signal_fd, &one, 1) < 0 && errno == EINTR) {
  }
}

void DrainWake(const WakeFds& w) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(w.poll_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer may mean more is waiting; a short read, end of file or EAGAIN ends the loop.
    // With 100 bytes pending, the reads give 64 and 36. The cast keeps the comparison signed, so
    // -1 counts as short.
    if (n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

void CloseWake(WakeFds& w) {
  if (w.poll_fd >= 0) ::close(w.poll_fd);
  if (w.signal_fd >= 0 && w.signal_fd != w.poll_fd) ::close(w.signal_fd);
  // Makes a second CloseWake harmless, instead of closing numbers that may have been reused.
  w.poll_fd = w.signal_fd = -1;
}

int StreamSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  return fd < 0 ? -1 : Prepare(fd, true);
}

int StreamSocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  if (Prepare(fds[0], true) < 0) {
    ::close(fds[1]);
    return -1;
  }
  if (Prepare(fds[1], true) < 0) {
    ::close(fds[0]);
    return -1;
  }
  return 0;
}

int AcceptStream(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  return fd < 0 ? -1 : Prepare(fd, true);
}

ssize_t SendNoSignal(int fd, const void* buf, size_t len) {
  // Only avoids blocking; SIGPIPE is held off by the option Prepare set on the socket.
  return ::send(fd, buf, len, MSG_DONTWAIT);
}

int SetKeepAlive(int fd, int idle_secs) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle_secs, sizeof idle_secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_secs, sizeof idle_secs) != 0) {
    return -1;
  }
  return 0;
}

int PeerUID(int fd, uint32_t* uid) {
  uid_t u = 0;
  gid_t g = 0;
  if (::getpeereid(fd, &u, &g) != 0) return -1;
  *uid = u;
  return 0;
}

int StartWriteback(int, int64_t, int64_t) { return 0; }

ssize_t Random(void* buf, size_t len) {
  // getentropy gives at most 256 bytes per call.
  const size_t n = std::min<size_t>(len, 256);
  // getentropy returns 0 rather than a count. A request for 1000 bytes yields 256, so callers loop
  // for the rest.
  return ::getentropy(buf, n) == 0 ? static_cast<ssize_t>(n) : -1;
}

int EnableReceiveCoalescing(int) {
  errno = ENOPROTOOPT;
  return -1;
}

int ReceiveDatagrams(int fd, DatagramSlot* slots, size_t count) {
  if (count == 0) return 0;
  DatagramSlot& s = slots[0];
  // The kernel reads this as the room available and overwrites it with the actual length, so it is
  // reset for each receive.
  s.from_len = sizeof s.from;
  ssize_t n;
  do {
    n = ::recvfrom(fd, s.buf, s.cap, 0, reinterpret_cast<sockaddr*>(&s.from), &s.from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  s.len = static_cast<size_t>(n);
  s.segment = 0;
  return 1;
}

int SendDatagrams(int fd, const void* data, size_t len, size_t segment, const sockaddr* to,
                  socklen_t to_len, bool* offload) {
  *offload = false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (segment == 0) segment = len;
  // 3000 bytes with segment 1200 go out as 1200, 1200 and 600. The len == 0 test lets one empty
  // datagram through, and the break below then ends the loop, since off would never advance.
  for (size_t off = 0; off < len || len == 0; off += segment) {
    const size_t n = std::min(segment, len - off);
    while (::sendto(fd, bytes + off, n, 0, to, to_len) < 0) {
      // Datagrams before the failing one have already gone out, and -1 doesn't tell how many.
      if (errno != EINTR) return -1;
    }
    if (len == 0) break;
  }
  return 0;
}

}  // namespace quarrix::base::sys
