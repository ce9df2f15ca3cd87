/*
 * Chooses local addresses and ports for ICE candidates and opens UDP sockets on them.
 * candidateAddresses filters, ranks and caps the interface addresses; listenCandidateUDPWithPort
 * then walks the port range through interfaceNetwork::ListenUDP, which finds the owning interface,
 * opens the socket and ties it to that interface. On the real platform the sockets are FdUDP,
 * which moves datagrams in batches, while the UDPSocket base versions fall back to single reads
 * and writes. Close may come from another thread during a read, so FdUDP marks itself closed first
 * and keeps the descriptor until destruction.
 */
#include "internal/transport/icequic/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/sockaddr.h"
#include "internal/base/sys/datagram.h"
#include "internal/transport/egress/bind.h"

namespace quarrix::transport::icequic {

// The port search matches this with base::Is, so only a taken port may carry it. constinit makes
// it ready before any dynamic initialiser runs.
constinit const base::Error ErrAddressInUse{base::Sentinel{}, "address already in use"};

namespace {

using base::ToSockaddr;

// IPv4-mapped senders count as the IPv4 address they stand for.
base::IPPort FromSockaddr(const sockaddr_storage& ss) {
  base::IPPort a = base::FromSockaddr(ss);
  return {Unmap(a.ip), a.port};
}

// Owns the descriptor from construction to destruction; no call may still be running when it is
// destroyed.
class FdUDP final : public UDPSocket {
 public:
  FdUDP(int fd, base::IPPort local) : fd_(fd), local_(std::move(local)) {
    // Room for bursts of a fast path; the system caps what it grants.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Decided once, before any read, so Coalesces can answer without a lock and callers can size
    // their buffers by it.
    coalesces_ = base::sys::EnableReceiveCoalescing(fd_) == 0;
  }
  ~FdUDP() override { ::close(fd_); }

  bool Coalesces() const override { return coalesces_; }

  base::Result<size_t> ReadBatch(std::span<Message> out) override {
    constexpr size_t kMax = 64;
    if (closed_.load()) return base::ErrClosed;
    base::sys::DatagramSlot slots[kMax];
    // The slots live on the stack, so one call fills at most 64 messages: with room for 100, the
    // rest stay untouched and the returned count tells how many are valid.
    const size_t count = std::min(out.size(), kMax);
    for (size_t i = 0; i < count; ++i) {
      slots[i].buf = out[i].buf.data();
      slots[i].cap = out[i].buf.size();
    }
    for (;;) {
      const int n = base::sys::ReceiveDatagrams(fd_, slots, count);
      // Checked again because Close may have run while the call was blocked; its result then
      // reflects the shutdown.
      if (closed_.load()) return base::ErrClosed;
      // An empty datagram from a real peer also has length 0 but carries a sender address, which
      // keeps it from being taken for the wake-up.
      if (n > 0) {
        // A zero-length message with no sender is the wake-up of Close.
        if (slots[0].len == 0 && slots[0].from_len == 0) return base::ErrClosed;
        for (int i = 0; i < n; ++i) {
          out[i].size = slots[i].len;
          out[i].segment = slots[i].segment;
          out[i].from = FromSockaddr(slots[i].from);
        }
        return static_cast<size_t>(n);
      }
      if (n == 0) continue;
      // ICMP errors from earlier sends surface here; they are not fatal for UDP.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return base::ErrnoError(errno);
    }
  }

  base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to) override {
    if (closed_.load()) return base::ErrClosed;
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(to, ss);
    // SendDatagrams takes a plain bool, which it may clear, so it works on a copy. The shared flag
    // only ever goes from true to false; a writer that still sees the old value merely tries
    // offload once more, which is why relaxed order is enough.
    bool offload = offload_.load(std::memory_order_relaxed);
    const int rc = base::sys::SendDatagrams(fd_, data.data(), data.size(), segment,
                                                reinterpret_cast<sockaddr*>(&ss), len, &offload);
    if (!offload) offload_.store(false, std::memory_order_relaxed);
    if (rc != 0) return base::ErrnoError(errno);
    return base::Ok();
  }

  base::Result<Datagram> ReadFrom(base::MutableByteView buf) override {
    if (closed_.load()) return base::ErrClosed;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    for (;;) {
      // recvfrom drops whatever part of the data does not fit in buf.
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (closed_.load()) return base::ErrClosed;
      if (n >= 0) {
        // A zero-length read with no sender is the wake-up of Close.
        if (n == 0 && len == 0) return base::ErrClosed;
        return Datagram{static_cast<size_t>(n), FromSockaddr(ss)};
      }
      if (errno == EINTR) continue;
      // ICMP errors from earlier sends surface here; they are not fatal for UDP.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return base::ErrnoError(errno);
    }
  }

  base::Status WriteTo(base::ByteView data, const base::IPPort& to) override {
    if (closed_.load()) return base::ErrClosed;
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(to, ss);
    if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                 len) < 0) {
      return base::ErrnoError(errno);
    }
    return base::Ok();
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    // The flag is set before the shutdown, so a reader woken by it sees closed_ and reports
    // ErrClosed instead of a system error. The exchange lets just the first caller go on.
    if (closed_.exchange(true)) return base::Ok();
    // Shutting down even an unconnected UDP socket wakes a blocked recvfrom
    // on Linux and fails every later call; the descriptor itself is released
    // by the destructor, when no call can be inside it, so its number is
    // never reused under a reader.
    ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }

  base::IPPort LocalAddr() const override { return local_; }

  base::Status BindInterface(unsigned index) {
    // Shares the lock with Close, so the socket cannot be shut down halfway through the binding.
    std::lock_guard lock(mu_);
    if (closed_.load()) return base::ErrClosed;
    return egress::BindToInterface(fd_, local_.ip.Is4() ? "udp4" : "udp6", index);
  }

 private:
  int fd_;
  base::IPPort local_;
  std::atomic<bool> closed_{false};
  // Taken by Close and BindInterface but not by reads or writes, so a blocked read cannot hold up
  // Close.
  std::mutex mu_;
  bool coalesces_ = false;
  std::atomic<bool> offload_{true};  // segmentation offload, until the system refuses it
};

// The local address the kernel would pick towards `to`; nothing is sent.
base::Result<base::IP> SystemRoute(const base::IPPort& to) {
  const int fd = ::socket(to.ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(errno);
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, ss);
  // Connecting a UDP socket only fixes its peer, but it makes the kernel look up the route and
  // choose the source address that getsockname then reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::ErrnoError(e);
  }
  sockaddr_storage local;
  socklen_t llen = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError(e);
  return FromSockaddr(local).ip;
}

}  // namespace

// Fills only out[0], however long out is: waiting for a second datagram could hold back the first
// indefinitely. An empty out returns 0 without blocking.
base::Result<size_t> UDPSocket::ReadBatch(std::span<Message> out) {
  if (out.empty()) return size_t{0};
  auto d = TRY(ReadFrom(out[0].buf));
  out[0].size = d.size;
  out[0].segment = 0;
  out[0].from = d.from;
  return size_t{1};
}

base::Status UDPSocket::WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to) {
  // One datagram covers segment 0, data no longer than a segment, and empty data, which goes out
  // as an empty datagram.
  if (segment == 0 || segment >= data.size()) return WriteTo(data, to);
  for (size_t off = 0; off < data.size(); off += segment) {
    // 3000 bytes with segment 1200 go out as 1200, 1200 and 600. An error stops the loop, with the
    // earlier pieces already sent.
    TRY(WriteTo(data.subspan(off, std::min(segment, data.size() - off)), to));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<UDPSocket>> ListenPlainUDP(const base::IPPort& local) {
  const int fd = ::socket(local.ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(errno);
  if (local.ip.Is6()) {
    // Keeps the socket off IPv4 traffic, so an IPv4 socket can hold the same port.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return base::ErrnoError(e).Tagged(ErrAddressInUse);
    return base::ErrnoError(e);
  }
  // With port 0 the system has chosen one, so the real address is read back for LocalAddr.
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // From here FdUDP closes the descriptor; the failure paths above had to do so by hand.
  return std::unique_ptr<UDPSocket>(std::make_unique<FdUDP>(fd, FromSockaddr(bound)));
}

interfaceNetwork::interfaceNetwork(std::vector<base::NetInterface> interfaces, Platform platform)
    : interfaces_(std::move(interfaces)), platform_(std::move(platform)) {}

base::Result<unsigned> interfaceNetwork::interfaceIndex(const base::IP& ip) const {
  // A wildcard address belongs to no single interface, and a zone already names one, so neither
  // can be looked up by address.
  if (!ip.Valid() || ip.IsUnspecified() || !ip.Zone().empty()) {
    return base::Error("ICE UDP requires an explicit unscoped local IP address");
  }
  const base::IP want = Unmap(ip);
  std::optional<unsigned> found;
  for (const auto& iface : interfaces_) {
    for (const auto& p : iface.addrs) {
      if (Unmap(p.ip) != want) continue;
      // A repeat on the same interface is harmless, but on two interfaces the address does not
      // tell which one to bind to.
      if (found && *found != iface.index) {
        return base::Error("ICE local address belongs to multiple interfaces");
      }
      found = iface.index;
    }
  }
  if (!found) return base::Error("ICE local address has no interface");
  return *found;
}

base::Result<std::unique_ptr<UDPSocket>> interfaceNetwork::ListenUDP(
    std::string_view network, const base::IPPort& local) const {
  const base::IP ip = Unmap(local.ip);
  const bool ok =
      ip.Valid() && ((network == "udp4" && ip.Is4()) || (network == "udp6" && ip.Is6()));
  if (!ok) return base::Error("ICE UDP address does not match socket family");
  // Looked up before opening, so a refused address leaves no socket behind.
  const unsigned index = TRY(interfaceIndex(ip));
  auto sock = TRY(platform_.listen(base::IPPort{ip, local.port}));
  // A socket that cannot be tied to its interface is never handed out, as its traffic could leave
  // by another one.
  if (auto st = platform_.bind_interface(*sock, index); !st) {
    (void)sock->Close();
    return base::Errorf("bind ICE UDP interface: %w", st.error());
  }
  return sock;
}

base::Result<std::shared_ptr<interfaceNetwork>> platformNetwork() {
  auto ifaces = TRY(base::NetInterfaces());
  interfaceNetwork::Platform p;
  p.listen = ListenPlainUDP;
  p.bind_interface = [](UDPSocket& s, unsigned index) -> base::Status {
    // Only FdUDP has a descriptor to bind, so any other kind of socket, a wrapper included, gets
    // the error.
    auto* fd = dynamic_cast<FdUDP*>(&s);
    if (!fd) return base::Error("socket has no system handle");
    return fd->BindInterface(index);
  };
  p.route = SystemRoute;
  return std::make_shared<interfaceNetwork>(std::move(ifaces), std::move(p));
}

// Caps the list at four. Up to version 1 that is simply the first four. Later versions first take
// at most two of each family, then fill free places with what was passed over, so the result can
// differ from the input order: v4 A, B, C and v6 X give A, B, X, C.
std::vector<base::IP> boundedAddresses(const std::vector<base::IP>& ordered, uint16_t version) {
  if (version <= 1) {
    return {ordered.begin(), ordered.begin() + std::min(ordered.size(), kMaxLocalAddresses)};
  }
  std::vector<base::IP> out;
  std::vector<bool> taken(ordered.size());
  int v4 = 0, v6 = 0;
  for (size_t i = 0; i < ordered.size() && out.size() < kMaxLocalAddresses; ++i) {
    int& n = ordered[i].Is4() ? v4 : v6;
    if (n >= 2) continue;
    ++n;
    taken[i] = true;
    out.push_back(ordered[i]);
  }
  // Adds something only when a family had fewer than two addresses; two of each already fill the
  // four places.
  for (size_t i = 0; i < ordered.size() && out.size() < kMaxLocalAddresses; ++i) {
    if (taken[i]) continue;
    out.push_back(ordered[i]);
  }
  return out;
}

base::Result<std::vector<base::IP>> candidateAddresses(const interfaceNetwork& net,
                                                       const std::vector<STUNServer>& stun,
                                                       const Options& opts) {
  std::vector<base::NetInterface> ifaces = net.Interfaces();
  // Fixes the order whatever sequence the system lists the interfaces in; being stable, it keeps
  // entries with equal indexes in place.
  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<base::IP> kept;
  for (const auto& iface : ifaces) {
    if (!iface.up) continue;
    for (const auto& p : iface.addrs) {
      const base::IP ip = Unmap(p.ip);
      // The option narrows rather than widens: with it set, only loopback addresses remain.
      if (opts.IncludeLoopback && !ip.IsLoopback()) continue;
      if (!usableIP(ip, opts)) continue;
      // An address on several interfaces keeps the place of the lowest index.
      if (std::find(kept.begin(), kept.end(), ip) != kept.end()) continue;
      kept.push_back(ip);
    }
  }
  std::optional<base::IP> route;
  if (!stun.empty() && stun[0].address.ip.Is4()) {
    // Only a hint for ordering: if the lookup fails, route stays empty and the addresses keep
    // their interface order.
    if (auto r = net.RouteAddress(stun[0].address); r) route = Unmap(*r);
  }
  auto rank = [&](const base::IP& ip) {
    if (route && ip == *route) return 0;
    return ip.IsLoopback() ? 2 : 1;
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const base::IP& a, const base::IP& b) { return rank(a) < rank(b); });
  // Capping comes after ranking, so the route address cannot be cut off by the limit.
  auto out = boundedAddresses(kept, opts.EffectiveVersion());
  if (out.empty()) return base::Error("no admissible local ICE interface");
  return out;
}

base::Result<std::unique_ptr<UDPSocket>> listenCandidateUDPWithPort(const interfaceNetwork& net,
                                                                    const base::IP& ip,
                                                                    uint16_t local_port,
                                                                    uint16_t random_start) {
  const std::string network = ip.Is4() ? "udp4" : "udp6";
  if (local_port != 0) {
    if (local_port < kMinLocalPort || local_port > kMaxLocalPort) {
      return base::Error("fixed ICE local UDP port outside bounded range");
    }
    // A fixed port gets one attempt, with no move to a neighbour when it is taken.
    return net.ListenUDP(network, {ip, local_port});
  }
  constexpr int kPorts = kMaxLocalPort - kMinLocalPort + 1;
  const int start = random_start % kPorts;
  for (int i = 0; i < kPorts; ++i) {
    // Visits each of the 99 ports once and wraps at the end: start 97 gives 8598, 8599, then 8501.
    const uint16_t port = static_cast<uint16_t>(kMinLocalPort + (start + i) % kPorts);
    auto s = net.ListenUDP(network, {ip, port});
    if (s) return s;
    // Other failures, such as a refused interface binding, would likely repeat on every port, so
    // they end the search.
    if (!base::Is(s.error(), ErrAddressInUse)) return s.error();
  }
  return base::Errorf("ICE local UDP range %d-%d is busy", kMinLocalPort, kMaxLocalPort);
}

}  // namespace quarrix::transport::icequic
