// The relay connection through an HTTP CONNECT proxy from the environment.
//
// Loopback never goes through a proxy, so the relay is addressed by a name
// that is not a loopback literal, "relay.quarrix.test". The test process
// cannot resolve it (the dial hook refuses anything but the proxy, so
// nothing is ever looked up); tinyproxy, which resolves the CONNECT target,
// runs in a private mount namespace whose /etc/hosts maps the name to
// 127.0.0.1. The proxy decision itself is the one the console makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "internal/transport/wss/wss.h"
#include "testing/network/relay.h"
#include "testing/services/proxyenv.h"
#include "testing/services/tinyproxy.h"
#include "testing/services/tlsproxy.h"

namespace quarrix::transport::wss {
namespace {

using quarrix::testing::Relay;
using quarrix::testing::ScopedProxyEnv;
using tls::tlsclient::Options;
using tls::tlsclient::RootPool;

const std::string kProxyRoute = "route-p";
const std::string kProxyToken(48, 'k');
const std::string kRelayName = "relay.quarrix.test";

struct ProxyWithin {
  explicit ProxyWithin(std::chrono::milliseconds d) {
    std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), d);
  }
  ~ProxyWithin() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// A dial hook that reaches only what `routes` maps, recording every
// address asked for and the local address of each connection made.
struct RecordingDialer {
  std::map<std::string, std::string> routes;  // asked -> dialled
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> locals;

  base::DialFunc Func() {
    return [this](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
      std::lock_guard lk(mu);
      asked.emplace_back(address);
      auto it = routes.find(std::string(address));
      if (network != "tcp" || it == routes.end()) {
        return base::Errorf("test dialer refuses %s", address);
      }
      auto c = TRY(base::DialTCP(ctx, it->second));
      locals.push_back(c->LocalAddr().address);
      return c;
    };
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Relay::Start({.tokens = {{kProxyRoute, kProxyToken}}, .dns_names = {kRelayName}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    auto roots = RootPool::FromPEM(relay_->CAPEM());
    ASSERT_TRUE(roots.has_value());
    roots_ = *roots;
  }

  DialOptions Opts(std::string role, std::string url) {
    DialOptions o;
    o.URL = std::move(url);
    o.Route = kProxyRoute;
    o.Role = std::move(role);
    o.Token = kProxyToken;
    o.TLS = Options{.roots = roots_};
    o.HandshakeTimeout = std::chrono::seconds(10);
    o.RendezvousTimeout = std::chrono::seconds(10);
    return o;
  }
  std::string NamedURL() {
    return "wss://" + kRelayName + ":" + std::to_string(relay_->Port()) + "/v1/connect";
  }

  // Dials the admin with admin_opts and a plain agent at once; checks that
  // bytes flow both ways.
  void DialAndExchange(const DialOptions& admin_opts, std::unique_ptr<base::Conn>* admin_out) {
    auto agent = std::async(std::launch::async, [&] {
      return Dial(ProxyWithin(std::chrono::seconds(20)).ctx, Opts("agent", relay_->URL()));
    });
    auto admin = Dial(ProxyWithin(std::chrono::seconds(20)).ctx, admin_opts);
    auto g = agent.get();
    ASSERT_TRUE(admin.has_value()) << admin.error().Message();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    ASSERT_TRUE(base::WriteAll(**admin, base::AsBytes("to agent")));
    uint8_t buf[8];
    ASSERT_TRUE(base::ReadFull(**g, buf));
    EXPECT_EQ(base::AsString(buf), "to agent");
    ASSERT_TRUE(base::WriteAll(**g, base::AsBytes("to admin")));
    ASSERT_TRUE(base::ReadFull(**admin, buf));
    EXPECT_EQ(base::AsString(buf), "to admin");
    *admin_out = std::move(*admin);
  }

  std::string RelayPeerOf(std::string_view role) {
    for (const auto& u : relay_->Upgrades()) {
      if (u.role == role) return u.peer;
    }
    return "";
  }

  std::unique_ptr<Relay> relay_;
  std::shared_ptr<const RootPool> roots_;
};

TEST_F(ProxyTest, ThroughTinyproxyFromTheEnvironment) {
  auto tp = quarrix::testing::TinyProxy::Start(
      {.connect_ports = {relay_->Port()}, .loopback_names = {kRelayName}});
  if (!tp && base::Is(tp.error(), quarrix::testing::ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs root for a private /etc/hosts of the proxy";
  }
  ASSERT_TRUE(tp.has_value()) << tp.error().Message();
  // The agent dials 127.0.0.1 under the same environment: loopback goes
  // direct.
  ScopedProxyEnv env((*tp)->URL(), "");

  RecordingDialer dialer;
  dialer.routes[(*tp)->Address()] = (*tp)->Address();
  DialOptions o = Opts("admin", NamedURL());
  o.DialContext = dialer.Func();
  std::unique_ptr<base::Conn> admin;
  ASSERT_NO_FATAL_FAILURE(DialAndExchange(o, &admin)) << (*tp)->Log();

  EXPECT_EQ(dialer.asked, std::vector<std::string>{(*tp)->Address()});
  // The local address is that of the TCP connection to the proxy; the relay
  // saw the proxy's own connection instead.
  ASSERT_EQ(dialer.locals.size(), 1u);
  EXPECT_EQ(admin->LocalAddr().address, dialer.locals[0]);
  EXPECT_EQ(admin->RemoteAddr().address, (*tp)->Address());
  EXPECT_NE(RelayPeerOf("admin"), dialer.locals[0]);
  EXPECT_NE((*tp)->Log().find("CONNECT " + kRelayName), std::string::npos) << (*tp)->Log();
}

TEST_F(ProxyTest, NoProxyAndDirectBypassTheProxy) {
  struct Case {
    std::string name;
    std::string no_proxy;
    bool direct;
  } cases[] = {
      {"NO_PROXY names the relay", kRelayName, false},
      {"NO_PROXY by domain", ".quarrix.test", false},
      {"Direct", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh relay, so the route is free
    std::string relay_addr = kRelayName + ":" + std::to_string(relay_->Port());
    // A proxy nobody listens on: using it would fail the dial.
    ScopedProxyEnv env("http://127.0.0.1:1", c.no_proxy);
    RecordingDialer dialer;
    dialer.routes[relay_addr] = relay_->Address();  // as an address override would
    DialOptions o = Opts("admin", NamedURL());
    o.Direct = c.direct;
    o.DialContext = dialer.Func();
    std::unique_ptr<base::Conn> admin;
    ASSERT_NO_FATAL_FAILURE(DialAndExchange(o, &admin));
    EXPECT_EQ(dialer.asked, std::vector<std::string>{relay_addr});
    EXPECT_EQ(admin->LocalAddr().address, RelayPeerOf("admin"));
  }
}

// An https:// proxy is reached over TLS, verified, and then asked for the
// tunnel with the credentials of the setting.
TEST_F(ProxyTest, ThroughAnHTTPSProxy) {
  auto tp = quarrix::testing::TLSProxy::Start(
      {.hosts = {{kRelayName, "127.0.0.1"}}, .basic_auth = std::pair("user", "pw")});
  ASSERT_TRUE(tp.has_value()) << tp.error().Message();
  auto proxy_roots = RootPool::FromPEM((*tp)->CAPEM());
  ASSERT_TRUE(proxy_roots.has_value());
  const std::string port = base::SplitHostPort((*tp)->Address()).value().second;
  ScopedProxyEnv env("https://user:pw@localhost:" + port, "");

  RecordingDialer dialer;
  dialer.routes["localhost:" + port] = (*tp)->Address();
  DialOptions o = Opts("admin", NamedURL());
  o.DialContext = dialer.Func();
  o.ProxyRoots = *proxy_roots;
  std::unique_ptr<base::Conn> admin;
  ASSERT_NO_FATAL_FAILURE(DialAndExchange(o, &admin));
  EXPECT_EQ((*tp)->Requests(),
            std::vector<std::string>{kRelayName + ":" + std::to_string(relay_->Port())});
  ASSERT_EQ(dialer.locals.size(), 1u);
  EXPECT_EQ(admin->LocalAddr().address, dialer.locals[0]);

  // A proxy whose certificate the roots do not vouch for is refused before
  // anything is asked of it.
  o.ProxyRoots = roots_;
  auto refused = Dial(ProxyWithin(std::chrono::seconds(10)).ctx, o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with(
      "connect to relay: proxyconnect: tls handshake: certificate verify failed"))
      << refused.error().Message();
  EXPECT_EQ((*tp)->Requests().size(), 1u);
}

TEST_F(ProxyTest, ProxyFailuresAreConnectErrors) {
  ScopedProxyEnv env("http://127.0.0.1:1", "");
  RecordingDialer dialer;  // refuses everything
  DialOptions o = Opts("admin", NamedURL());
  o.DialContext = dialer.Func();
  auto conn = Dial(ProxyWithin(std::chrono::seconds(10)).ctx, o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(),
            "connect to relay: proxyconnect: test dialer refuses 127.0.0.1:1");
  EXPECT_EQ(dialer.asked, std::vector<std::string>{"127.0.0.1:1"});
}

}  // namespace
}  // namespace quarrix::transport::wss
