/*
 * Covers the checks of names and overrides, the rewriting of targets, real dials, interface
 * binding and the interface list. Plain checks run from tables, and ordinary dials go to a
 * listener on loopback. Cases that need a special network run in a forked child with namespaces of
 * its own, which sends its verdict back through a pipe: an empty string when satisfied, a text
 * starting with kSkip when the machine lacks the means, else a complaint. The parent's own network
 * is never changed.
 */
#include "internal/transport/egress/egress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/transport/egress/bind.h"

namespace quarrix::transport::egress {
namespace {

constexpr std::string_view kBadName = "invalid relay network interface name";
constexpr std::string_view kBadOverride =
    "relay DNS overrides require lowercase hostname=IP entries";

std::string Msg(const base::Status& s) { return s ? "" : s.error().Message(); }

TEST(Validate, InterfaceNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Lengths 63 and 64 straddle the limit. The bytes \xc3\xa9 are one accented letter in UTF-8 and
  // both lie outside the allowed ASCII set; the trailing newline catches a check that would stop
  // at the end of a line.
  const Case cases[] = {
      {"", true},
      {"lo", true},
      {"en0", true},
      {"utun3", true},
      {"A_b.c:d-9", true},
      {std::string(63, 'e'), true},
      {std::string(64, 'e'), false},
      {"en 0", false},
      {"en/0", false},
      {"en0\n", false},
      {"\xc3\xa9n0", false},
      {"en0+", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(Validate(c.name)), c.ok ? "" : kBadName) << c.name;
  }
}

TEST(ValidateOverrides, Entries) {
  struct Case {
    std::string host, ip;
    bool ok;
  };
  // Only the host must be lowercase: 2001:DB8::1 is a fine IP. The IP stands bare, without port or
  // brackets, because both are added when the target is joined. An IPv4 address in IPv6 form is
  // accepted here.
  const Case cases[] = {
      {"relay.example.com", "192.0.2.10", true},
      {"r", "2001:db8::1", true},
      {"relay-1.example", "::ffff:192.0.2.1", true},
      {"9relay.example", "2001:DB8::1", true},
      {std::string(253, 'a'), "192.0.2.1", true},
      {std::string(254, 'a'), "192.0.2.1", false},
      {"Relay.example.com", "192.0.2.10", false},
      {"relay..example.com", "192.0.2.10", false},
      {"-relay.example", "192.0.2.10", false},
      {"relay.example.", "192.0.2.10", false},
      {"relay_1.example", "192.0.2.10", false},
      {"", "192.0.2.10", false},
      {"relay.example.com", "relay.other.com", false},
      {"relay.example.com", "fe80::1%en0", false},
      {"relay.example.com", "192.0.2.10:443", false},
      {"relay.example.com", "[2001:db8::1]", false},
      {"relay.example.com", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(ValidateOverrides({{c.host, c.ip}})), c.ok ? "" : kBadOverride)
        << c.host << "=" << c.ip;
  }
  // An empty map is valid and means that no host is redirected.
  EXPECT_EQ(Msg(ValidateOverrides({})), "");
}

TEST(ValidateOverrides, AtMost32) {
  Overrides m;
  for (int i = 0; i < 32; i++) m["h" + std::to_string(i)] = "192.0.2.1";
  EXPECT_EQ(Msg(ValidateOverrides(m)), "");
  m["h32"] = "not an ip";
  // The count is checked before any entry.
  EXPECT_EQ(Msg(ValidateOverrides(m)), "too many relay DNS overrides");
}

TEST(OverrideTarget, MapsHostLowercasedAndKeepsPort) {
  const Overrides m = {{"relay.example.com", "2001:db8::7"}, {"presence.example.com", "192.0.2.9"}};
  struct Case {
    std::string address, target;
  };
  // The IPv6 override has no brackets in the map and gains them when joined with the port.
  // Lowering serves the lookup only, so a host without an override keeps its capitals.
  const Case cases[] = {
      {"Relay.EXAMPLE.com:443", "[2001:db8::7]:443"},
      {"presence.example.com:8443", "192.0.2.9:8443"},
      {"Other.Example.com:443", "Other.Example.com:443"},  // left for the resolver as given
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    auto t = OverrideTarget(m, c.address);
    ASSERT_TRUE(t.has_value()) << c.address << ": " << t.error().Message();
    EXPECT_EQ(*t, c.target) << c.address;
  }
  // The host has an override, but without a port the address cannot be split and the call fails
  // before the lookup.
  EXPECT_FALSE(OverrideTarget(m, "relay.example.com").has_value());
}

TEST(Dialer, RefusesBadOrMissingInterfaces) {
  auto d = Dialer("");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->InterfaceIndex(), 0u);

  EXPECT_EQ(Dialer("en/0").error().Message(), kBadName);
  // The system's reason follows the dialer's own text, and the check after it shows that the
  // wrapped error can still be recognised by identity.
  EXPECT_EQ(Dialer("nosuch0").error().Message(),
            "relay interface \"nosuch0\" is unavailable: no such network interface");
  EXPECT_TRUE(base::Is(Dialer("nosuch0").error(), base::ErrNoSuchInterface));
}

TEST(DialContext, RefusesBadSettings) {
  // Bad settings are refused while the dial function is being built, so a caller learns of them
  // before its first connection.
  EXPECT_EQ(DialContext("", {{"Relay.example", "192.0.2.1"}}).error().Message(), kBadOverride);
  EXPECT_EQ(DialContext("en 0", {}).error().Message(), kBadName);
  auto f = DialContext("", {});
  ASSERT_TRUE(f.has_value());
  // A split error comes back before any dial.
  EXPECT_FALSE((*f)(base::Context::Background(), "tcp", "relay.example").has_value());
}

class LoopbackDial : public ::testing::Test {
 protected:
  // Call this before ExpectReaches, which uses listener_, and before building an address from
  // port_. With port 0 in the address the system picks a free port, so runs do not collide.
  void Listen(std::string_view address) {
    auto l = base::ListenTCP(address);
    if (!l) GTEST_SKIP() << "cannot listen on " << address << ": " << l.error().Message();
    listener_ = std::move(*l);
    port_ = base::SplitHostPort(listener_->LocalAddr().address).value().second;
  }
  // Dials address with f and checks the listener got that very connection.
  void ExpectReaches(const base::DialFunc& f, std::string_view network, const std::string& address) {
    auto c = f(base::Context::Background(), network, address);
    ASSERT_TRUE(c.has_value()) << address << ": " << c.error().Message();
    // Accept can come after the dial on the same thread: the kernel completes the handshake and
    // queues the connection in the meantime.
    auto peer = listener_->Accept(base::Context::Background());
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    // The client's local port identifies its connection, so a match rules out that some other
    // client was accepted.
    EXPECT_EQ((*peer)->RemoteAddr(), (*c)->LocalAddr());
    EXPECT_EQ((*c)->RemoteAddr(), listener_->LocalAddr());
  }
  std::unique_ptr<base::Listener> listener_;
  std::string port_;
};

TEST_F(LoopbackDial, OverrideSendsHostNameToIPv4) {
  Listen("127.0.0.1:0");
  auto f = DialContext("", {{"relay.quarrix.test", "127.0.0.1"}});
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Names under .test are reserved and absent from public DNS, so reaching the listener shows that
  // the override supplied the IP. The capitals show that the dial path lowers the host as well.
  ExpectReaches(*f, "tcp", "Relay.Quarrix.TEST:" + port_);
  ExpectReaches(*f, "tcp4", "relay.quarrix.test:" + port_);
}

TEST_F(LoopbackDial, OverrideSendsHostNameToIPv6) {
  Listen("[::1]:0");
  auto f = DialContext("", {{"relay.quarrix.test", "::1"}});
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ExpectReaches(*f, "tcp6", "relay.quarrix.test:" + port_);
}

TEST_F(LoopbackDial, BoundToLoopbackInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface is tested as root";
  Listen("127.0.0.1:0");
  auto all = base::NetInterfaces();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Found by its flag, so the test does not depend on what the interface is called.
  auto lo = std::find_if(all->begin(), all->end(), [](const auto& n) { return n.loopback; });
  ASSERT_NE(lo, all->end());

  auto d = Dialer(lo->name);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->InterfaceIndex(), lo->index);
  auto f = DialContext(lo->name, {{"relay.quarrix.test", "127.0.0.1"}});
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ExpectReaches(*f, "tcp", "relay.quarrix.test:" + port_);
}

TEST(BindToInterface, SetsTheIndexOrReportsTheSystemError) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface is tested as root";
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Msg(BindToInterface(fd, "tcp4", lo)), "");
  // Starts at -1, which is no interface index, so a value left untouched cannot pass for a match.
  int got = -1;
  socklen_t len = sizeof got;
  // Reading the option back shows that the kernel holds the index, which a successful return alone
  // would not prove.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &got, &len), 0);
  EXPECT_EQ(got, int(lo));
  ::close(fd);

  // The option's own error is what the dial reports.
  int p[2];
  // A pipe end is an open descriptor but no socket, so setsockopt fails with ENOTSOCK whatever the
  // index.
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(Msg(BindToInterface(p[0], "tcp6", lo)), "socket operation on non-socket");
  ::close(p[0]);
  ::close(p[1]);
}

// Runs fn in a child process and returns its answer. Namespaces the child
// makes die with it, so nothing is left behind however the test ends.
std::string InChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child has to leave through _exit. Returning from here would carry it back into the test
  // runner, where it would go on with the remaining tests as a second process.
  if (pid == 0) {
    ::close(p[0]);
    // The "=" tells an answer from no answer: a satisfied child sends "=", while one that died
    // early sends nothing. The parent strips it again.
    std::string out = "=" + fn();
    [[maybe_unused]] auto n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  // Ends at end of file, which comes only because the parent closed its own write end first.
  // Reading before waitpid also matters: a child with more output than the pipe holds would block,
  // and waiting for it would never end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.empty()) return "child died";
  return out.substr(1);
}

constexpr std::string_view kSkip = "skip: ";

// Runs fn in a network namespace of its own, where the loopback interface
// exists but is down. Returns fn's complaint ("" when satisfied), or one
// starting with kSkip when namespaces are not available here.
std::string InFreshNetworkNamespace(const std::function<std::string()>& fn) {
  return InChild([&] {
    // Only the child moves to the new namespace. A refusal, for instance for lack of privilege,
    // becomes a reason to skip.
    return ::unshare(CLONE_NEWNET) == 0 ? fn() : std::string(kSkip) + "no network namespaces";
  });
}

TEST(Dialer, RefusesInterfaceThatIsDown) {
  // The check returns text because an EXPECT that fails in the child would be recorded there and
  // never reach the parent's results.
  auto complaint = InFreshNetworkNamespace([]() -> std::string {
    auto d = Dialer("lo");
    std::string want = "relay interface \"lo\" is down";
    if (d) return "Dialer(lo) succeeded";
    if (d.error().Message() != want) return d.error().Message();
    return "";
  });
  if (complaint.starts_with(kSkip)) GTEST_SKIP() << complaint;
  EXPECT_EQ(complaint, "");
}

const char* IPCommand() {
  // Tries fixed paths, without consulting PATH, and takes the first that is executable.
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Runs the ip command in the network namespace ns_fd (the caller's when
// -1); "" or its complaint.
std::string RunIP(int ns_fd, const std::vector<std::string>& args) {
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Entered after the fork, so the caller stays in its own namespace. The exit codes 126 and 127
    // both end up as the same "failed" complaint.
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    // execv wants pointers to non-const char but does not write through them. The strings in args
    // stay alive until the call replaces the process, and the closing nullptr marks the end of the
    // list.
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(IPCommand(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command killed by a signal has no exit code and counts as failed too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return line + " failed";
}

// A new network namespace for the calling process, as a descriptor that
// commands it runs inherit (so ip can name it as /proc/self/fd/N).
int NewNetNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return -1;
  // The open descriptor keeps the namespace alive after the process moves on to another one. With
  // O_CLOEXEC it would be closed before ip could use it.
  return ::open("/proc/self/ns/net", O_RDONLY);
}

// The console's namespace has two veth interfaces on one subnet, each
// leading to a namespace of its own that holds the same address; only the
// one behind "qxa" listens there, the one behind "qxb" refuses. So a dial
// bound to qxa connects and one bound to qxb is refused: routing alone
// would send both the same way.
TEST(Dialer, BindsTheSocketToTheInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  if (IPCommand() == nullptr) GTEST_SKIP() << "no ip command (iproute2)";
  std::string complaint = InChild([]() -> std::string {
    // Each call leaves the process inside the namespace just made, so after the third it stands in
    // ns_c, the console's side. A -1 passed to RunIP below therefore means ns_c.
    const int ns_a = NewNetNamespace();
    const int ns_b = ns_a >= 0 ? NewNetNamespace() : -1;
    const int ns_c = ns_b >= 0 ? NewNetNamespace() : -1;
    if (ns_c < 0) return std::string(kSkip) + "no network namespaces";
    // The path is resolved by the ip process, whose own descriptor table has the same number
    // through inheritance.
    auto peer_in = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
    // The first pair is made apart from the other steps: a failure here is read as veth being
    // unavailable and skips the test, while a failure in a later step is reported.
    if (!RunIP(-1, {"link", "add", "qxa", "type", "veth", "peer", "name", "qxa-peer", "netns",
                    peer_in(ns_a)})
             .empty()) {
      return std::string(kSkip) + "cannot make veth pairs";
    }
    const std::vector<std::pair<int, std::vector<std::string>>> steps = {
        {-1,
         {"link", "add", "qxb", "type", "veth", "peer", "name", "qxb-peer", "netns",
          peer_in(ns_b)}},
        {-1, {"addr", "add", "10.213.1.1/24", "dev", "qxa"}},
        {-1, {"addr", "add", "10.213.1.3/24", "dev", "qxb"}},
        {-1, {"link", "set", "qxa", "up"}},
        {-1, {"link", "set", "qxb", "up"}},
        {ns_a, {"addr", "add", "10.213.1.2/24", "dev", "qxa-peer"}},
        {ns_a, {"link", "set", "qxa-peer", "up"}},
        {ns_b, {"addr", "add", "10.213.1.2/24", "dev", "qxb-peer"}},
        {ns_b, {"link", "set", "qxb-peer", "up"}},
    };
    // Steps run in order, and the first failure ends the run with its command line as the
    // complaint.
    for (const auto& [ns, args] : steps) {
      if (std::string e = RunIP(ns, args); !e.empty()) return e;
    }
    // Answers arriving on qxb come from an address routed via qxa; strict
    // reverse-path filtering would drop them.
    for (const char* conf : {"all", "qxb"}) {
      // Linux applies the larger of the "all" value and the interface's own, so clearing just one
      // of them could leave the filter on.
      std::string path = std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter";
      int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) return "cannot write " + path;
      ::close(fd);
    }

    // A socket belongs to the namespace it was created in. The listener is opened inside ns_a and
    // stays there when the process goes back to ns_c, from where both dials start.
    if (::setns(ns_a, CLONE_NEWNET) != 0) return "setns failed";
    auto listener = base::ListenTCP("10.213.1.2:0");
    if (::setns(ns_c, CLONE_NEWNET) != 0) return "setns failed";
    if (!listener) return listener.error().Message();
    const std::string target = listener->get()->LocalAddr().address;

    auto dial = [&](std::string_view name) -> base::Result<std::unique_ptr<base::Conn>> {
      auto f = TRY(DialContext(name, {}));
      // The timeout keeps a dial whose packets vanish from hanging the child, and with it the
      // parent that reads from the pipe.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      auto c = f(ctx, "tcp", target);
      cancel();
      return c;
    };
    auto via_a = dial("qxa");
    if (!via_a) return "bound to qxa: " + via_a.error().Message();
    if (!via_a->get()->LocalAddr().address.starts_with("10.213.1.1:")) {
      return "bound to qxa, but went from " + via_a->get()->LocalAddr().address;
    }
    auto via_b = dial("qxb");
    if (via_b) return "bound to qxb, yet reached the listener behind qxa";
    // A refusal means that the host behind qxb answered. A timeout or a failed bind would also
    // keep the dial from connecting, but would prove nothing about the path, so those are
    // reported.
    if (via_b.error().Message().find("connection refused") == std::string::npos) {
      return "bound to qxb: " + via_b.error().Message();
    }
    return "";
  });
  if (complaint.starts_with(kSkip)) GTEST_SKIP() << complaint;
  EXPECT_EQ(complaint, "");
}

base::IPPrefix P(std::string_view ip, int bits) { return {base::ParseIP(ip).value(), bits}; }

TEST(InterfaceRows, KeepsUpNonLoopbackWithGlobalAddresses) {
  const std::vector<base::NetInterface> table = {
      {"lo", 1, true, true, {P("127.0.0.1", 8), P("::1", 128)}},
      {"eth0",
       2,
       true,
       false,
       {P("192.0.2.2", 24), P("fe80::fc:ff:fe00:1", 64), P("fd00::2", 64), P("10.1.2.3", 8)}},
      {"eth1", 3, true, false, {P("fe80::1", 64), P("169.254.3.4", 16)}},  // link-local only
      {"eth2", 4, false, false, {P("192.0.2.77", 24)}},                    // down
      {"eth3", 5, true, false, {}},
  };
  const std::vector<Interface> want = {
      {"eth0", {"192.0.2.2", "fd00::2", "10.1.2.3"}},
  };
  EXPECT_EQ(InterfaceRows(table), want);
  EXPECT_EQ(base::ToJSON(InterfaceRows(table)),
            R"([{"name":"eth0","addresses":["192.0.2.2","fd00::2","10.1.2.3"]}])");
}

TEST(Interfaces, ListsOnlyGlobalAddressesOfThisMachine) {
  auto rows = Interfaces();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // A machine with loopback alone yields no rows and passes; the loop judges just the rows that
  // exist.
  for (const Interface& row : *rows) {
    EXPECT_FALSE(row.Addresses.empty()) << row.Name;
    for (const std::string& a : row.Addresses) {
      auto ip = base::ParseIP(a);
      ASSERT_TRUE(ip.has_value()) << a;
      EXPECT_TRUE(ip->IsGlobalUnicast()) << a;
    }
  }
}

}  // namespace
}  // namespace quarrix::transport::egress
