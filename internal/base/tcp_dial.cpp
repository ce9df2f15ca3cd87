/*
 * Dials TCP by resolving an address and trying the results one after another until one connects.
 * DialTCP owns a wake fd that the context signals when it ends; ConnectOne waits on it together
 * with the connecting socket, so cancellation interrupts a wait at once. ConnectOne keeps two
 * kinds of failure apart: an Error concerns one address and lets the loop go on, while Ended stops
 * the whole dial. The context's deadline is shared by all addresses, not granted to each.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Works on nanoseconds: 1.5 seconds becomes 2,499,999,999 / 1,000,000,000 = 2, and a zero or
// negative period becomes 1.
Status SetKeepAlive(int fd, Duration period) {
  // Rounded up so that a period below one second still probes.
  int secs = int(std::max<int64_t>(1, (period.count() + 999'999'999) / 1'000'000'000));
  if (base::sys::SetKeepAlive(fd, secs) != 0) return Errorf("setsockopt: %w", ErrnoError(errno));
  return Ok();
}

// Connects one address; ctx's end or deadline signals `wake`.
std::expected<int, std::variant<Error, Ended>> ConnectOne(const Context& ctx, const SockAddr& a,
                                                          const WakeFd& wake,
                                                          const DialOptions& opts) {
  using Fail = std::unexpected<std::variant<Error, Ended>>;
  int fd = base::sys::StreamSocket(a.ss.ss_family);
  if (fd < 0) return Fail(Errorf("socket: %w", ErrnoError(errno)));
  // Every failure after the socket exists must go through here, or the descriptor leaks. Callers
  // build the error from errno before the close can change it.
  auto fail = [fd](auto e) {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (opts.keep_alive) {
    if (auto st = SetKeepAlive(fd, *opts.keep_alive); !st) return fail(st.error());
  }
  // The hook runs before connect, while options that must be set on an unconnected socket can
  // still take effect.
  if (opts.control) {
    auto st = opts.control(a.ss.ss_family == AF_INET ? "tcp4" : "tcp6", a.String(), fd);
    if (!st) return fail(st.error());
  }
  if (::connect(fd, a.sa(), a.len) != 0) {
    // EINTR on a non-blocking connect leaves it going on, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
      return fail(Errorf("connect: %w", ErrnoError(errno)));
    for (;;) {
      // Checked before each wait, so a context that ended earlier is noticed, and so is one whose
      // wake signal brought the loop back here.
      if (auto e = ctx.Err()) return fail(Ended{*e});
      auto r = conndetail::WaitFd(fd, POLLOUT, wake, ctx.Deadline());
      if (!r) return fail(r.error());
      if (*r == Ready::kTimeout) return fail(Ended{ErrContextDeadline});
      if (*r == Ready::kFd) break;
    }
    // A socket also becomes writable when its connect fails, so POLLOUT alone proves nothing;
    // SO_ERROR holds the real outcome, with 0 for success.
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
  return DialTCP(ctx, address, DialOptions{});
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                      const DialOptions& opts) {
  const std::string& net = opts.network;
  int family = AF_UNSPEC;
  if (net == "tcp4") {
    family = AF_INET;
  } else if (net == "tcp6") {
    family = AF_INET6;
  } else if (net != "tcp") {
    return Errorf("dial %s %s: unknown network %s", net, address, net);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Errorf("dial %s: %w", net, hp.error());
  // An ended context is caught before the name lookup, which is not given ctx and so cannot be
  // interrupted by it.
  if (auto e = ctx.Err()) return Errorf("dial %s %s: %w", net, address, ContextEnded(*e));
  auto addrs = conndetail::ResolveTCP(hp->first, hp->second, false);
  if (!addrs) return Errorf("dial %s: %w", net, addrs.error());
  if (family != AF_UNSPEC) {
    std::erase_if(*addrs, [family](const SockAddr& a) { return a.ss.ss_family != family; });
    // Without this check the loop below would not run and `first` would be read while empty.
    if (addrs->empty()) return Errorf("dial %s %s: no suitable address found", net, address);
  }

  auto wake = WakeFd::Make();
  if (!wake) return Errorf("dial %s %s: %w", net, address, wake.error());
  // Declared after wake so it is stopped before wake goes away.
  auto on_end = ctx.AfterFunc([&w = *wake] { w.Signal(); });

  std::optional<Error> first;
  for (const SockAddr& a : *addrs) {
    auto fd = ConnectOne(ctx, a, *wake, opts);
    if (fd) {
      auto conn = FdConn::Make(*fd, conndetail::LocalAddrOf(*fd, "tcp"),
                               conndetail::PeerAddrOf(*fd, "tcp"));
      if (!conn) return Errorf("dial %s %s: %w", net, a.String(), conn.error());
      return std::unique_ptr<Conn>(std::move(*conn));
    }
    // Further addresses would meet the same ended context, so this failure is returned at once,
    // even if an earlier address failed for another reason.
    if (auto* ended = std::get_if<Ended>(&fd.error())) {
      return Errorf("dial %s %s: %w", net, a.String(), ContextEnded(ended->err));
    }
    // Like other dialers, report the first address's failure.
    if (!first) first = Errorf("dial %s %s: %w", net, a.String(), std::get<Error>(fd.error()));
  }
  // Set by now: the list was not empty, and each address that neither connected nor ended the dial
  // left an error.
  return *first;
}

}  // namespace quarrix::base
