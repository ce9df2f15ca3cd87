#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <variant>

#include "internal/base/conn_fd.h"

namespace quarrix::base {
namespace {

using conndetail::ContextEnded;
using conndetail::FdConn;
using conndetail::Ready;
using conndetail::SockAddr;
using conndetail::WakeFd;

// Connect failed because ctx ended (as opposed to an error of this address).
struct Ended {
  Error err;
};

// Connects one address; ctx's end or deadline signals `wake`.
std::expected<int, std::variant<Error, Ended>> ConnectOne(const Context& ctx, const SockAddr& a,
                                                          const WakeFd& wake) {
  using Fail = std::unexpected<std::variant<Error, Ended>>;
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %w", ErrnoError(errno)));
  auto fail = [fd](auto e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, a.sa(), a.len) != 0) {
    // EINTR on a non-blocking connect leaves it going on, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
      return fail(Errorf("connect: %w", ErrnoError(errno)));
    for (;;) {
      if (auto e = ctx.Err()) return fail(Ended{*e});
      auto r = conndetail::WaitFd(fd, POLLOUT, wake, ctx.Deadline());
      if (!r) return fail(r.error());
      if (*r == Ready::kTimeout) return fail(Ended{ErrContextDeadline});
      if (*r == Ready::kFd) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(Errorf("connect: %w", ErrnoError(soerr)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("dial tcp: %w", hp.error());
  if (auto e = ctx.Err()) return Errorf("dial tcp %s: %w", address, ContextEnded(*e));
  auto addrs = conndetail::ResolveTCP(hp->first, hp->second, false);
  if (!addrs) return Errorf("dial tcp: %w", addrs.error());

  auto wake = WakeFd::Make();
  if (!wake) return Errorf("dial tcp %s: %w", address, wake.error());
  // Declared after wake so it is stopped before wake goes away.
  auto on_end = ctx.AfterFunc([&w = *wake] { w.Signal(); });

  std::optional<Error> first;
  for (const SockAddr& a : *addrs) {
    auto fd = ConnectOne(ctx, a, *wake);
    if (fd) {
      auto conn = FdConn::Make(*fd, conndetail::LocalAddrOf(*fd, "tcp"),
                               conndetail::PeerAddrOf(*fd, "tcp"));
      if (!conn) return Errorf("dial tcp %s: %w", a.String(), conn.error());
      return std::unique_ptr<Conn>(std::move(*conn));
    }
    if (auto* ended = std::get_if<Ended>(&fd.error())) {
      return Errorf("dial tcp %s: %w", a.String(), ContextEnded(ended->err));
    }
    // Like other dialers, report the first address's failure.
    if (!first) first = Errorf("dial tcp %s: %w", a.String(), std::get<Error>(fd.error()));
  }
  return *first;
}

}  // namespace quarrix::base
