/*
 * Dials loopback listeners through DialTCP and checks how DialOptions shapes the socket, the
 * address family and the error text. The control hook records what it is given or refuses the
 * dial, and the listener's real address is used both as the target and in the expected messages.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/base/conn.h"

namespace quarrix::base {
namespace {

using namespace std::chrono_literals;

// EXPECT does not stop the test, so a failed call returns -1, which also fails the comparisons
// made with it.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

class DialOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so runs do not collide; the chosen address is read
    // back below.
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::move(*l);
    address_ = listener_->LocalAddr().address;
  }
  std::unique_ptr<Listener> listener_;
  std::string address_;
};

TEST_F(DialOptionsTest, ControlSeesEachSocketAfterKeepAliveIsSet) {
  struct Seen {
    std::string network, address;
    int keepalive, idle, interval;
  };
  std::vector<Seen> seen;
  DialOptions opts;
  opts.keep_alive = 30s;
  opts.control = [&](std::string_view network, std::string_view address, int fd) {
    // Options are read inside the hook, so they show the socket's state at that moment, not after
    // the dial.
    seen.push_back(
        {std::string(network), std::string(address), IntOption(fd, SOL_SOCKET, SO_KEEPALIVE),
         IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL)});
    return Ok();
  };
  auto c = DialTCP(Context::Background(), address_, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The target is one literal address, so one socket and one hook call are expected.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].network, "tcp4");
  EXPECT_EQ(seen[0].address, address_);
  EXPECT_EQ(seen[0].keepalive, 1);
  EXPECT_EQ(seen[0].idle, 30);
  EXPECT_EQ(seen[0].interval, 30);
}

TEST_F(DialOptionsTest, ControlErrorFailsTheDial) {
  const Error refused("no such device");
  DialOptions opts;
  opts.control = [&](std::string_view, std::string_view, int) -> Status { return refused; };
  auto c = DialTCP(Context::Background(), address_, opts);
  ASSERT_FALSE(c.has_value());
  // The dial error adds a prefix to the text but still matches the hook's own error.
  EXPECT_TRUE(Is(c.error(), refused));
  EXPECT_EQ(c.error().Message(), "dial tcp " + address_ + ": no such device");
}

TEST_F(DialOptionsTest, NetworkSelectsTheFamily) {
  DialOptions opts;
  opts.network = "tcp4";
  EXPECT_TRUE(DialTCP(Context::Background(), address_, opts).has_value());

  // The listener's address is IPv4, so restricting the dial to IPv6 leaves no candidate.
  opts.network = "tcp6";
  auto c = DialTCP(Context::Background(), address_, opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "dial tcp6 " + address_ + ": no suitable address found");

  opts.network = "udp";
  c = DialTCP(Context::Background(), address_, opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "dial udp " + address_ + ": unknown network udp");
}

TEST(DialOptions, ControlSeesTcp6ForAnIPv6Socket) {
  auto l = ListenTCP("[::1]:0");
  // Hosts without an IPv6 loopback cannot run this, which is not a failure of the dialer.
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Message();
  std::string network;
  DialOptions opts;
  opts.control = [&](std::string_view net, std::string_view, int) {
    network = std::string(net);
    return Ok();
  };
  auto c = DialTCP(Context::Background(), (*l)->LocalAddr().address, opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(network, "tcp6");
}

}  // namespace
}  // namespace quarrix::base
