/*
 * Checks address choice, port search and interface lookup against a fake network, then sends real
 * datagrams over 127.0.0.1. FakeNet supplies the functions behind interfaceNetwork, so a test
 * steers busy ports, the route and bind failures through its fields and reads back which addresses
 * were opened. The last two tests use kernel sockets: one closes a socket under a reader, the
 * other calls the base::sys batch functions directly to check datagram boundaries.
 */
#include "internal/transport/icequic/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "internal/base/sys/datagram.h"

namespace quarrix::transport::icequic {
namespace {

// Dereferences the result unchecked, so it is meant for valid literals only.
base::IP ParsedIP(std::string_view s) { return *base::ParseIP(s); }

base::NetInterface Iface(unsigned index, std::vector<std::string> addrs, bool up = true) {
  base::NetInterface n{.name = "if" + std::to_string(index), .index = index, .up = up};
  for (const auto& a : addrs) n.addrs.push_back({ParsedIP(a), ParsedIP(a).Is4() ? 24 : 64});
  return n;
}

// A socket that only knows its address.
class FakeUDP final : public UDPSocket {
 public:
  explicit FakeUDP(base::IPPort a) : a_(std::move(a)) {}
  // Fails at once, so no test can block on a fake socket.
  base::Result<Datagram> ReadFrom(base::MutableByteView) override { return base::ErrClosed; }
  base::Status WriteTo(base::ByteView, const base::IPPort&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::IPPort LocalAddr() const override { return a_; }

 private:
  base::IPPort a_;
};

// Stands in for the system. The functions made by Make capture this object, so it must outlive the
// network and stay where it is. They read the fields on each call, so a test can change them after
// the network is made.
struct FakeNet {
  std::set<uint16_t> busy;
  // Filled when a socket is opened, before interface binding, so an attempt whose binding fails
  // still counts.
  std::vector<base::IPPort> opened;
  std::optional<std::string> route;
  std::optional<std::string> bind_error;

  interfaceNetwork Make(std::vector<base::NetInterface> ifaces) {
    interfaceNetwork::Platform p;
    p.listen = [this](const base::IPPort& a) -> base::Result<std::unique_ptr<UDPSocket>> {
      // The tag matters, not the text: without it the port search would stop here instead of
      // moving on.
      if (busy.contains(a.port)) return base::Error("bind: in use").Tagged(ErrAddressInUse);
      opened.push_back(a);
      return std::unique_ptr<UDPSocket>(std::make_unique<FakeUDP>(a));
    };
    p.bind_interface = [this](UDPSocket&, unsigned) -> base::Status {
      if (bind_error) return base::Error(*bind_error);
      return base::Ok();
    };
    p.route = [this](const base::IPPort&) -> base::Result<base::IP> {
      // An unset route acts like a machine with no way to the server.
      if (!route) return base::Error("network is unreachable");
      return ParsedIP(*route);
    };
    return interfaceNetwork(std::move(ifaces), std::move(p));
  }
};

std::vector<std::string> Texts(const std::vector<base::IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// The address is IPv4 because the route is only looked up for an IPv4 first server; the fake route
// ignores its value.
const std::vector<STUNServer> kSTUN = {
    {*base::ParseIPPort("192.0.2.200:3478"), "stun:192.0.2.200"}};

TEST(CandidateAddresses, OrderAndBounds) {
  FakeNet fake;
  struct Case {
    std::string name;
    std::vector<base::NetInterface> ifaces;
    Options opts;
    std::optional<std::string> route;
    std::vector<std::string> want;
  } cases[] = {
      {"three v4 and two v6 under v2",
       {Iface(1, {"127.0.0.1", "::1"}), Iface(2, {"192.0.2.1", "3fff::1"}),
        Iface(3, {"192.0.2.2", "192.0.2.3", "3fff::2"})},
       {.Version = 2},
       std::nullopt,
       {"192.0.2.1", "3fff::1", "192.0.2.2", "3fff::2"}},
      {"the same under v1",
       {Iface(2, {"192.0.2.1", "3fff::1"}), Iface(3, {"192.0.2.2", "192.0.2.3", "3fff::2"})},
       {.Version = 1},
       std::nullopt,
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"five v4 under v2",
       {Iface(2, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"})},
       {.Version = 2},
       std::nullopt,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {"route address first though on a later interface",
       {Iface(2, {"10.0.0.1"}), Iface(5, {"10.9.0.1"})},
       {.Version = 1},
       "10.9.0.1",
       {"10.9.0.1", "10.0.0.1"}},
      {"route address unknown keeps index order",
       {Iface(5, {"10.9.0.1"}), Iface(2, {"10.0.0.1"})},
       {.Version = 1},
       "10.7.7.7",
       {"10.0.0.1", "10.9.0.1"}},
      {"down, link-local, benchmark and duplicate addresses dropped",
       {Iface(2, {"169.254.0.1", "198.18.0.5", "10.0.0.1"}), Iface(3, {"10.0.0.1"}),
        Iface(4, {"10.4.0.1"}, false)},
       {.Version = 1},
       std::nullopt,
       {"10.0.0.1"}},
      {"only loopback with IncludeLoopback",
       {Iface(1, {"127.0.0.1"}), Iface(2, {"10.0.0.1"})},
       {.Version = 1, .IncludeLoopback = true},
       std::nullopt,
       {"127.0.0.1"}},
  };
  for (auto& c : cases) {
    fake.route = c.route;
    auto net = fake.Make(c.ifaces);
    // Without a route the case passes no STUN server either, so the lookup is not made at all.
    auto got = candidateAddresses(net, c.route ? kSTUN : std::vector<STUNServer>{}, c.opts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Texts(*got), c.want) << c.name;
  }
  // Loopback without the option and link-local are both dropped, which must give an error, not an
  // empty list.
  auto net = fake.Make({Iface(1, {"127.0.0.1"}), Iface(2, {"169.254.0.1"})});
  auto none = candidateAddresses(net, {}, {.Version = 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no admissible local ICE interface");
}

TEST(CandidateSockets, PortSearch) {
  FakeNet fake;
  auto net = fake.Make({Iface(2, {"10.0.0.1"})});
  const base::IP ip = ParsedIP("10.0.0.1");
  fake.busy = {8550};
  // Start 49 gives 8501 + 49 = 8550, which is busy, so the next port is taken.
  auto s = listenCandidateUDPWithPort(net, ip, 0, 8550 - 8501);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->LocalAddr().port, 8551);
  fake.busy = {8599};
  // 98 + 297 = 395, and 395 modulo 99 is 98: the search starts at 8599, finds it busy and wraps to
  // 8501.
  s = listenCandidateUDPWithPort(net, ip, 0, 98 + 99 * 3);  // the start is taken modulo 99
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->LocalAddr().port, 8501);

  fake.busy.clear();
  for (uint16_t p = 8501; p <= 8599; ++p) fake.busy.insert(p);
  s = listenCandidateUDPWithPort(net, ip, 0, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "ICE local UDP range 8501-8599 is busy");

  fake.busy.clear();
  // The ports just outside either end of the range.
  for (uint16_t port : {8500, 8600}) {
    s = listenCandidateUDPWithPort(net, ip, port, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "fixed ICE local UDP port outside bounded range");
  }
  // Both ends of the range are themselves allowed.
  for (uint16_t port : {8501, 8599}) {
    s = listenCandidateUDPWithPort(net, ip, port, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->LocalAddr().port, port);
  }
  // Any failure other than a busy port ends the search at once.
  fake.bind_error = "operation not permitted";
  // Forgets the sockets opened by the searches above, so the count below covers this one alone.
  fake.opened.clear();
  s = listenCandidateUDPWithPort(net, ip, 0, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bind ICE UDP interface: operation not permitted");
  // A second entry would mean that the search had gone on to 8502.
  EXPECT_EQ(fake.opened.size(), 1u);
}

TEST(InterfaceNetwork, ListenChecks) {
  FakeNet fake;
  auto net = fake.Make(
      {Iface(2, {"10.0.0.1", "3fff::1"}), Iface(3, {"10.0.0.9"}), Iface(4, {"10.0.0.9"})});
  struct Case {
    std::string network, addr, err;
  } cases[] = {
      {"udp4", "10.0.0.1", ""},
      {"udp6", "3fff::1", ""},
      {"udp4", "3fff::1", "ICE UDP address does not match socket family"},
      {"udp6", "10.0.0.1", "ICE UDP address does not match socket family"},
      {"udp", "10.0.0.1", "ICE UDP address does not match socket family"},
      {"udp4", "0.0.0.0", "ICE UDP requires an explicit unscoped local IP address"},
      {"udp6", "fe80::1%eth0", "ICE UDP requires an explicit unscoped local IP address"},
      {"udp4", "10.0.0.9", "ICE local address belongs to multiple interfaces"},
      {"udp4", "10.0.0.2", "ICE local address has no interface"},
  };
  for (const auto& c : cases) {
    auto s = net.ListenUDP(c.network, {ParsedIP(c.addr), 8501});
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.addr;
    } else {
      ASSERT_FALSE(s) << c.addr;
      EXPECT_EQ(s.error().Message(), c.err);
    }
  }
  // The IPv4-mapped form finds the interface that lists the plain IPv4 address.
  EXPECT_EQ(*net.interfaceIndex(ParsedIP("::ffff:10.0.0.1")), 2u);
}

TEST(UDPSocket, LoopbackExchangeAndCloseWakesReader) {
  auto a = ListenPlainUDP({ParsedIP("127.0.0.1"), 0});
  auto b = ListenPlainUDP({ParsedIP("127.0.0.1"), 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WriteTo(base::AsBytes("ping"), (*b)->LocalAddr()));
  uint8_t buf[64];
  auto d = (*b)->ReadFrom(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::AsString(base::ByteView(buf, d->size)), "ping");
  EXPECT_EQ(d->from, (*a)->LocalAddr());

  // No signal is needed between the threads: if Close comes first, the read sees the closed flag;
  // if it comes later, the shutdown wakes the read. Both end in an error.
  std::thread reader([&] {
    auto r = (*b)->ReadFrom(buf);
    EXPECT_FALSE(r);
  });
  ASSERT_TRUE((*b)->Close());
  // Would hang if Close left the reader blocked.
  reader.join();
  EXPECT_TRUE((*b)->Close());  // idempotent
}

// A burst sent in one call arrives as the same datagrams, in order, whether
// the system segments and coalesces it, does one of the two, or neither.
TEST(UDPBatch, DatagramsKeepTheirBoundaries) {
  std::vector<base::Bytes> sent;
  base::Bytes burst;
  for (int i = 0; i < 21; ++i) {
    // Twenty datagrams of 1200 bytes and one of 300 make 24300 bytes, which fits a single UDP
    // send, and the short one checks the tail.
    base::Bytes d(i == 20 ? 300 : 1200);
    // The first bytes are 0, 7, 14 up to 140, all different, so datagrams out of order would fail
    // the comparison.
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 7 + k);
    burst.insert(burst.end(), d.begin(), d.end());
    sent.push_back(std::move(d));
  }
  for (const bool offload : {true, false}) {
    for (const bool coalesce : {true, false}) {
      SCOPED_TRACE(std::string(offload ? "segmented" : "one by one") +
                   (coalesce ? ", coalesced" : ", apart"));
      const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof to;
      ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&to), len), 0);
      // The bind used port 0; this puts the chosen port into `to`, which the sender then uses.
      ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
      if (coalesce) {
        ASSERT_EQ(base::sys::EnableReceiveCoalescing(rx), 0);
      }
      // SendDatagrams may clear the flag, so it gets a copy and the loop variable stays as it was.
      bool try_offload = offload;
      ASSERT_EQ(base::sys::SendDatagrams(tx, burst.data(), burst.size(), 1200,
                                             reinterpret_cast<sockaddr*>(&to), len, &try_offload),
                0)
          << std::strerror(errno);
      std::vector<base::Bytes> got;
      // Eight slots of 64 KiB, as one coalesced message can be nearly that large.
      std::vector<uint8_t> storage(8 * 65536);
      // Every round must receive something, so 100 is just a backstop.
      for (int round = 0; round < 100 && got.size() < sent.size(); ++round) {
        pollfd p{rx, POLLIN, 0};
        // A lost burst fails after five seconds instead of blocking the receive for good.
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the burst did not arrive";
        base::sys::DatagramSlot slots[8];
        // Set up anew each round, as the previous receive wrote lengths and segment sizes into the
        // slots.
        for (size_t i = 0; i < 8; ++i) slots[i] = {.buf = storage.data() + i * 65536, .cap = 65536};
        const int n = base::sys::ReceiveDatagrams(rx, slots, 8);
        ASSERT_GT(n, 0) << std::strerror(errno);
        for (int i = 0; i < n; ++i) {
          const auto* b = static_cast<const uint8_t*>(slots[i].buf);
          // Segment 0 means a single datagram, so the step is its whole length. A merged message
          // of 24300 bytes with segment 1200 splits into twenty full pieces and one of 300.
          const size_t seg = slots[i].segment ? slots[i].segment : slots[i].len;
          if (!coalesce) {
            // A socket that did not ask for coalescing must get its datagrams one by one.
            EXPECT_EQ(slots[i].segment, 0u);
          }
          for (size_t off = 0; off < slots[i].len; off += seg) {
            got.emplace_back(b + off, b + std::min(slots[i].len, off + seg));
          }
        }
      }
      // Compares count, sizes, contents and order in one go.
      EXPECT_EQ(got, sent);
      ::close(rx);
      ::close(tx);
    }
  }
}

}  // namespace
}  // namespace quarrix::transport::icequic
