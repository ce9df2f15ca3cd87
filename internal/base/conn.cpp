/*
 * Helpers around Conn: ending one direction, splitting and joining addresses, making connected
 * pairs, and tying calls to a context. Both pair functions wrap socketpair descriptors in FdConn,
 * whose Make owns the descriptor from the call on, even when it fails; their error paths depend on
 * that. A DeadlineGuard sets the deadline when built and clears it when destroyed, so it has to
 * live as long as the calls it covers.
 */
#include "internal/base/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/conn_fd.h"

namespace quarrix::base {

constinit const Error ErrNoHalfClose{Sentinel{}, "connection cannot end its writing direction alone"};

Status CloseWrite(Conn& c) {
  // Conn and HalfCloser are unrelated types, so only a run-time cast can tell whether this object
  // implements both.
  auto* half = dynamic_cast<HalfCloser*>(&c);
  if (half == nullptr) return ErrNoHalfClose;
  return half->CloseWrite();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", hostport, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  // Index 0 exists: a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    // Expect the first ']' just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // In "[::1]:22" the bracket is at 4 and the last colon at 5, as required. In "[::1]:2:3" the
    // last colon is at 7 and a colon follows the bracket, hence too many colons.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 host without brackets ends here: "::1" splits at its second colon and leaves ":" as
    // host.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not examined: "host:" gives an empty one.
  return std::pair(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> Pipe() {
  int fds[2];
  if (base::sys::StreamSocketPair(fds) != 0) {
    return Errorf("pipe: socketpair: %w", ErrnoError(errno));
  }
  const Addr addr{"pipe", "pipe"};
  auto a = conndetail::FdConn::Make(fds[0], addr, addr);
  if (!a) {
    ::close(fds[1]);
    return Errorf("pipe: %w", a.error());
  }
  auto b = conndetail::FdConn::Make(fds[1], addr, addr);
  // Make has closed fds[1] by now, and the destructor of a closes fds[0].
  if (!b) return Errorf("pipe: %w", b.error());
  return std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>(std::move(*a), std::move(*b));
}

Result<std::pair<std::unique_ptr<Conn>, UniqueFd>> ChildPipe() {
  int fds[2];
  if (base::sys::StreamSocketPair(fds) != 0) {
    return Errorf("pipe: socketpair: %w", ErrnoError(errno));
  }
  // Owned before anything can fail, so the early returns below release it.
  UniqueFd child(fds[1]);
  auto mine = conndetail::FdConn::Make(fds[0], Addr{"pipe", "pipe"}, Addr{"pipe", "pipe"});
  if (!mine) return Errorf("pipe: %w", mine.error());
  // Programs expect their standard streams to block.
  const int flags = ::fcntl(child.Get(), F_GETFL);
  // The two ends have separate status flags, so this side stays as it was.
  if (flags < 0 || ::fcntl(child.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Errorf("pipe: %w", ErrnoError(errno));
  }
  return std::pair<std::unique_ptr<Conn>, UniqueFd>(std::move(*mine), std::move(child));
}

DeadlineGuard::DeadlineGuard(Conn& conn, const Context& ctx, std::optional<MonoTime> extra)
    : conn_(conn) {
  std::optional<MonoTime> d = ctx.Deadline();
  // The earlier deadline wins: 5 s from the context and 2 s extra give 2 s.
  if (extra && (!d || *extra < *d)) d = extra;
  // Errors only mean the conn is closed, which its next call reports anyway.
  base::IgnoreError(conn_.SetDeadline(d));
  // A deadline in the past wakes a blocked call and fails the next ones.
  wake_ = ctx.AfterFunc([&c = conn_] { base::IgnoreError(c.SetDeadline(MonoTime{})); });
}

DeadlineGuard::~DeadlineGuard() {
  wake_.Stop();  // waits for a running callback, so it cannot undo the clear
  base::IgnoreError(conn_.SetDeadline(std::nullopt));
}

}  // namespace quarrix::base
