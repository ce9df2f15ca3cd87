/*
 * Tests the CONNECT exchange first against a scripted proxy on an in-memory pipe, then against a
 * real tinyproxy. The pipe tests fix the exact request text, the wording of each refusal and the
 * deadline, none of which need a network. The last test sends real bytes through a tunnel to a
 * loopback echo service and checks the proxy's own refusals.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/transport/httpproxy/httpproxy.h"
#include "testing/services/tinyproxy.h"

namespace quarrix::transport::httpproxy {
namespace {

// Reads a request head from a fake proxy's end of the pipe.
std::string ReadHead(base::Conn& c) {
  std::string head;
  uint8_t b;
  // The cap and the break on a failed read keep a broken request from holding the fake proxy
  // forever; what was read so far is returned.
  while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
    if (!base::ReadFull(c, base::MutableByteView(&b, 1))) break;
    head.push_back(static_cast<char>(b));
  }
  return head;
}

struct Outcome {
  base::Status status;
  std::string request;
};

// Runs Connect against a fake proxy that answers `reply`.
Outcome ConnectTo(std::string reply, const Proxy& proxy, base::Conn** client_out = nullptr,
                  std::unique_ptr<base::Conn>* keep = nullptr) {
  auto pipe = base::Pipe();
  EXPECT_TRUE(pipe.has_value());
  // The proxy's end needs its own thread, because Connect blocks until the reply comes and the
  // reply waits for the request.
  auto far = std::async(std::launch::async, [&] {
    std::string req = ReadHead(*pipe->second);
    base::IgnoreError(base::WriteAll(*pipe->second, base::AsBytes(reply)));
    // Ends the stream after the reply, so that a reply without its blank line fails instead of
    // waiting for more.
    base::IgnoreError(pipe->second->Close());
    return req;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Braces evaluate from left to right, so Connect has finished before far.get() collects the
  // request.
  Outcome out{Connect(ctx, *pipe->first, proxy, "relay.test:443"), far.get()};
  // With keep the client's end outlives this call, and the caller can read what follows the
  // header.
  if (keep) {
    *keep = std::move(pipe->first);
    if (client_out) *client_out = keep->get();
  }
  return out;
}

TEST(ConnectTest, TunnelBeginsRightAfterTheHeader) {
  Proxy proxy{"proxy", "3128", true, "user", "p@ss"};
  std::unique_ptr<base::Conn> keep;
  base::Conn* client = nullptr;
  auto out =
      ConnectTo("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nHELLO", proxy, &client, &keep);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  // The Basic value is the Base64 form of "user:p@ss"; the @ needs no escaping there.
  EXPECT_EQ(out.request,
            "CONNECT relay.test:443 HTTP/1.1\r\nHost: relay.test:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
  uint8_t buf[5];
  // HELLO was sent in one write with the header. Had Connect read ahead past the blank line, these
  // bytes would be missing here.
  ASSERT_TRUE(base::ReadFull(*client, buf));
  EXPECT_EQ(base::AsString(buf), "HELLO");
}

TEST(ConnectTest, Refusals) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy refused CONNECT to relay.test:443: 407 Proxy Authentication Required"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "proxy refused CONNECT to relay.test:443: 403 Forbidden"},
      {"HTTP/1.1 204\r\n\r\n", "proxy refused CONNECT to relay.test:443: 204"},
      {"SSH-2.0-OpenSSH\r\n\r\n",
       "proxy CONNECT to relay.test:443: malformed response status line"},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxResponseHeader, 'x'),
       "proxy CONNECT to relay.test:443: response header exceeds 16384 bytes"},
      {"HTTP/1.1 200 OK\r\n", "proxy CONNECT to relay.test:443: "},  // then end of stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = ConnectTo(c.reply, Proxy{"proxy", "3128"});
    ASSERT_FALSE(out.status);
    // Only the start is compared: the malformed case goes on with the quoted line, and the last
    // case with the connection's own error.
    EXPECT_TRUE(out.status.error().Message().starts_with(c.want)) << out.status.error().Message();
    // This Proxy has no user set, so no credentials field may be sent.
    EXPECT_EQ(out.request.find("Proxy-Authorization"), std::string::npos);
  }
}

TEST(ConnectTest, HonoursContextDeadline) {
  auto pipe = base::Pipe();
  ASSERT_TRUE(pipe.has_value());  // the proxy never answers
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  // The pipe's other end stays open and silent, so Connect waits for the reply until the 100 ms
  // are over.
  base::Status s = Connect(ctx, *pipe->first, Proxy{"proxy", "3128"}, "relay.test:443");
  ASSERT_FALSE(s);
  // The context's error must come through the wrapping, not the connection error that the expired
  // deadline caused.
  EXPECT_TRUE(base::Is(s.error(), base::ErrContextDeadline)) << s.error().Message();
}

// Debian's tinyproxy: a tunnel to a loopback echo service, its
// authentication and its port rule.
TEST(ConnectTest, RealProxy) {
  auto target = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(target.has_value());
  std::string target_addr = (*target)->LocalAddr().address;
  uint16_t target_port = static_cast<uint16_t>(std::stoi(base::SplitHostPort(target_addr)->second));
  // Serves a single connection and four bytes, which is enough because only the tunnel case gets
  // past the proxy.
  std::jthread echo([&] {
    auto c = (*target)->Accept(base::Context::Background());
    if (!c) return;
    uint8_t buf[4];
    if (base::ReadFull(**c, buf)) base::IgnoreError(base::WriteAll(**c, buf));
  });

  auto tp =
      testing::TinyProxy::Start({.connect_ports = {target_port},
                                 .basic_auth = std::pair<std::string, std::string>("u", "pw")});
  ASSERT_TRUE(tp.has_value()) << tp.error().Message();
  auto proxy = ParseProxy("http://u:pw@" + (*tp)->Address());
  ASSERT_TRUE(proxy.has_value());

  struct Case {
    std::string name;
    Proxy proxy;
    std::string target;
    std::string want_error;  // "" for success
  } cases[] = {
      // tinyproxy answers wrong credentials with 401, missing ones with 407.
      {"wrong password", Proxy{proxy->host, proxy->port, true, "u", "nope"}, target_addr, "401"},
      {"no credentials", Proxy{proxy->host, proxy->port}, target_addr, "407"},
      {"port not allowed", *proxy, "127.0.0.1:1", "403"},
      {"tunnel", *proxy, target_addr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    // Each case dials the proxy anew, so a refusal leaves nothing behind for the next one.
    auto conn = base::DialTCP(ctx, proxy->Address());
    ASSERT_TRUE(conn.has_value());
    base::Status s = Connect(ctx, **conn, c.proxy, c.target);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s);
      // The refusal text continues with the proxy's status, so the expected code directly follows
      // the target.
      EXPECT_TRUE(s.error().Message().starts_with("proxy refused CONNECT to " + c.target + ": " +
                                                  c.want_error))
          << s.error().Message() << "\n"
          << (*tp)->Log();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message() << "\n" << (*tp)->Log();
    // A 200 alone would not prove a working tunnel; the echoed bytes show that both directions
    // reach the service.
    ASSERT_TRUE(base::WriteAll(**conn, base::AsBytes("ping")));
    uint8_t buf[4];
    ASSERT_TRUE(base::ReadFull(**conn, buf));
    EXPECT_EQ(base::AsString(buf), "ping");
  }
}

}  // namespace
}  // namespace quarrix::transport::httpproxy
