#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/sys/sys.h"

namespace quarrix::base::sys {

int OpenWake(WakeFds& out) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  out.poll_fd = out.signal_fd = fd;
  return 0;
}

void SignalWake(const WakeFds& w) {
  uint64_t one = 1;
  // EAGAIN means the counter is saturated: it is signalled already.
  while (::write(w.signal_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainWake(const WakeFds& w) {
  uint64_t v;
  while (::read(w.poll_fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void CloseWake(WakeFds& w) {
  if (w.poll_fd >= 0) ::close(w.poll_fd);
  w.poll_fd = w.signal_fd = -1;
}

int StreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int StreamSocketPair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
}

int AcceptStream(int listen_fd) {
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

ssize_t SendNoSignal(int fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int SetKeepAlive(int fd, int idle_secs) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_secs, sizeof idle_secs) != 0) {
    return -1;
  }
  return 0;
}

int PeerUID(int fd, uint32_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  *uid = cred.uid;
  return 0;
}

ssize_t Random(void* buf, size_t len) { return ::getrandom(buf, len, 0); }

}  // namespace quarrix::base::sys
