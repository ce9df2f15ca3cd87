/*
 * Wraps the Linux calls for wake-ups, stream sockets, datagram batches and a few file and process
 * helpers, leaving errno for the caller to read after a failure. OpenWake puts one eventfd in both
 * fields of WakeFds: SignalWake makes it readable, DrainWake empties it again and CloseWake ends
 * its life. For datagrams, SendDatagrams hands the kernel one large buffer to cut up while the
 * caller's offload flag is set, and otherwise passes the work to SendEach. ReceiveDatagrams does
 * the reverse, filling slots and noting the piece size of payloads the kernel has joined.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/sys/datagram.h"
#include "internal/base/sys/sys.h"

namespace quarrix::base::sys {

int OpenWake(WakeFds& out) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  // An eventfd is both ends at once, so the two fields share a single descriptor.
  out.poll_fd = out.signal_fd = fd;
  return 0;
}

void SignalWake(const WakeFds& w) {
  uint64_t one = 1;
  // EAGAIN means the counter is saturated: it is signalled already.
  while (::write(w.signal_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read returns the whole counter and resets it to zero, so any number of earlier signals
// collapse into one wake-up. With nothing pending, the non-blocking read fails with EAGAIN and the
// loop ends.
void DrainWake(const WakeFds& w) {
  uint64_t v;
  while (::read(w.poll_fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

// The descriptor polls readable when the process exits, so an exit can be waited for next to
// sockets and wake fds.
int ProcessExitFd(pid_t pid) {
  // A pidfd is close-on-exec from the start.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void CloseWake(WakeFds& w) {
  // Closes one field only: both hold the same number, and a second close could hit a descriptor
  // another thread has just been given. The -1 makes a repeated call harmless.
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

// A peer that has gone away gives EPIPE here instead of a SIGPIPE that would end the process. The
// return may be less than len, so the caller must send the rest.
ssize_t SendNoSignal(int fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The same number is used for the idle time and the probe interval: with 15, the first probe goes
// out after 15 silent seconds and later ones 15 seconds apart.
int SetKeepAlive(int fd, int idle_secs) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_secs, sizeof idle_secs) != 0) {
    return -1;
  }
  return 0;
}

// For a Unix-domain peer the kernel reports the credentials recorded when the connection was set
// up, not those the process has now. On failure *uid is left untouched.
int PeerUID(int fd, uint32_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  *uid = cred.uid;
  return 0;
}

// Starts writing the range's dirty pages without waiting for them. It is no substitute for fsync,
// since neither completion nor metadata is covered.
int StartWriteback(int fd, int64_t offset, int64_t len) {
  return ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

ssize_t Random(void* buf, size_t len) { return ::getrandom(buf, len, 0); }

int EnableReceiveCoalescing(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
}

// Returns how many slots were filled, or -1 with errno set. Slots past that number keep their old
// contents.
int ReceiveDatagrams(int fd, DatagramSlot* slots, size_t count) {
  constexpr size_t kMax = 64;
  // The header arrays live on the stack, so one call handles at most 64 datagrams however many
  // slots are offered.
  count = std::min(count, kMax);
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].buf, slots[i].cap};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    // MSG_WAITFORONE stops further waiting once one datagram has arrived, so a batch need not fill
    // up before it is returned.
    n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) {
    DatagramSlot& s = slots[i];
    s.len = msgs[i].msg_len;
    s.from_len = msgs[i].msg_hdr.msg_namelen;
    s.segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // A segment of 0 means the slot holds a single datagram. With len 3000 and seg 1200 the
        // slot holds pieces of 1200, 1200 and 600 bytes; a seg as large as len would leave nothing
        // to split.
        if (seg > 0 && static_cast<size_t>(seg) < s.len) s.segment = static_cast<size_t>(seg);
      }
    }
  }
  return n;
}

namespace {

// Needs a segment above 0, or off would never advance; SendDatagrams rules that out first. A
// failure part way returns -1 although earlier datagrams may already have gone out.
int SendEach(int fd, const uint8_t* data, size_t len, size_t segment, const sockaddr* to,
             socklen_t to_len) {
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  size_t off = 0;
  while (off < len) {
    size_t n = 0;
    for (; n < kMax && off < len; ++n, off += segment) {
      // The last piece is cut to what remains: 2500 bytes at segment 1000 give 1000, 1000 and 500.
      iov[n] = {const_cast<uint8_t*>(data + off), std::min(segment, len - off)};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = to_len;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < n;) {
      const int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // sendmmsg may take only some of the batch, so the next turn resumes at the first message
      // not yet sent.
      sent += static_cast<size_t>(r);
    }
  }
  return 0;
}

}  // namespace

int SendDatagrams(int fd, const void* data, size_t len, size_t segment, const sockaddr* to,
                  socklen_t to_len, bool* offload) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Data that fits in one datagram goes out directly, including an empty payload, which SendEach
  // would skip.
  if (segment == 0 || len <= segment) {
    while (::sendto(fd, data, len, MSG_NOSIGNAL, to, to_len) < 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  // The flag belongs to the caller and carries over between calls, so a refused offload is not
  // tried again for each later send.
  if (*offload) {
    iovec iov{const_cast<uint8_t*>(bytes), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = to_len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd, &m, MSG_NOSIGNAL) >= 0) return 0;
      if (errno == EINTR) continue;
      // The route or device cannot segment: send them one by one from now on.
      if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) {
        return -1;
      }
      *offload = false;
      break;
    }
  }
  return SendEach(fd, bytes, len, segment, to, to_len);
}

}  // namespace quarrix::base::sys
