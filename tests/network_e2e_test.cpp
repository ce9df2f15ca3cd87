// The network view against the test device over the loopback relay: the
// device's probe script runs for real (python3, ip -j, HTTPS to the relay's
// observer with the relay's CA in SSL_CERT_FILE), and the device probe's
// refusals and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "tests/workspace_rig.h"

namespace quarrix::desktop {

struct NetworkTestPeer {
  static void limits(App& a, NetworkLimits l) { a.networkLimits = l; }
};

namespace {

class NetworkE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    rig_ = new WorkspaceRig(dir_->path());
    DesktopConfig c;
    c.Language = "system";
    c.StatePath = Path("admin/state.json");
    c.KeyDir = Path("admin/keys");
    c.KeyStore = "file";
    ASSERT_TRUE(writeConfig(Path("desktop/config.json"), c));
    auto app = App::NewAppWith({.configPath = Path("desktop/config.json"), .home = Path("home")});
    ASSERT_TRUE(app) << app.error().Message();
    app_ = app->release();
    app_->setEventSink([](std::string_view name, const std::string& payload) {
      std::lock_guard l(events_mu_);
      events_.push_back({std::string(name), payload});
    });
    access_ = new Access(app_, [] { return base::Ok(); });
    ASSERT_TRUE(Call("Unlock", "[]"));
    ASSERT_TRUE(Call("InitIdentity", R"(["console","fleet"])"));
    auto inst = rig_->Pair(
        *app_, [](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(rig_->Serve(false));
    // A device that trusts its relay, and a profile that names no CA of its
    // own: the console reaches the relay through its system roots.
    rig_->shell->SetExecEnvironment({.path_first = "",
                                     .extra = {"SSL_CERT_FILE=" + rig_->Path("relay-ca.pem")}});
    AppTestPeer::change(*app_, [](DesktopConfig& cfg) { cfg.Connections[0].RelayCA.clear(); });
    auto roots = tls::tlsclient::RootPool::FromPEM(rig_->relay->CAPEM());
    ASSERT_TRUE(roots);
    tls::tlsclient::SetSystemRootsForTesting(*roots);
  }
  static void TearDownTestSuite() {
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    delete access_;
    delete app_;
    admincore::CurrentPackage()->Pool().Close();
    base::IgnoreError(rig_->StopServing());
    delete rig_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(app_, nullptr); }

  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }
  static base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  static admincore::DeviceView Row() {
    auto rows = app_->currentClient()->Devices();
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : admincore::DeviceView{};
  }
  static DeviceConnection Conn() { return app_->GetConfig().Connections.at(0); }

  static TempDir* dir_;
  static WorkspaceRig* rig_;
  static App* app_;
  static Access* access_;
  static std::string inst_;
  static std::mutex events_mu_;
  static std::vector<std::pair<std::string, std::string>> events_;
};
TempDir* NetworkE2ETest::dir_ = nullptr;
WorkspaceRig* NetworkE2ETest::rig_ = nullptr;
App* NetworkE2ETest::app_ = nullptr;
Access* NetworkE2ETest::access_ = nullptr;
std::string NetworkE2ETest::inst_;
std::mutex NetworkE2ETest::events_mu_;
std::vector<std::pair<std::string, std::string>> NetworkE2ETest::events_;

TEST_F(NetworkE2ETest, ALinuxDeviceReachesItsRelay) {
  const int before = rig_->relay->AddressRequests();
  auto answer = Call("RefreshNetworkTopology", "[]");
  ASSERT_TRUE(answer) << answer.error().Message();
  NetworkTopology view;
  ASSERT_TRUE(base::FromJSON(*answer, view)) << *answer;
  ASSERT_EQ(view.Nodes.size(), 3u) << *answer;
  ASSERT_EQ(view.Links->size(), 2u) << *answer;
  EXPECT_EQ(rig_->relay->AddressRequests(), before + 2);

  const NetworkNode& relay = view.Nodes[1];
  const NetworkLink& local_link = (*view.Links)[0];
  EXPECT_EQ(relay.ID, networkRelayID(Conn()));
  EXPECT_EQ(relay.TransportPeerIP, "127.0.0.1");
  EXPECT_TRUE(relay.PublicIP.empty());
  EXPECT_TRUE(relay.Error.empty());
  EXPECT_EQ(local_link.State, "connected") << *answer;
  EXPECT_EQ(local_link.ObservedIP, "127.0.0.1");
  EXPECT_TRUE(local_link.DurationMS.has_value());
  EXPECT_EQ(view.Nodes[0].PublicIP, "127.0.0.1");
  EXPECT_EQ(view.Nodes[0].AddressSource, "local-interface+relay-egress-observation");

  const NetworkNode& device = view.Nodes[2];
  const NetworkLink& device_link = (*view.Links)[1];
  EXPECT_EQ(device.ID, inst_);
  EXPECT_EQ(device.Name, "edge");
  EXPECT_TRUE(device.Verified) << *answer;
  EXPECT_TRUE(device.Error.empty()) << device.Error;
  EXPECT_EQ(device.SessionID.size(), 32u);
  EXPECT_FALSE(device.Transport.empty());
  EXPECT_FALSE(device.Profile.empty());
  EXPECT_EQ(device.PublicIP, "127.0.0.1");
  EXPECT_EQ(device.AddressSource, "relay-egress-observation");
  EXPECT_EQ(device.AddressCheckedAt, device.CheckedAt);
  EXPECT_TRUE(device.Traffic.has_value());
  for (const HostAddress& a : *device.Addresses) {
    EXPECT_NE(a.Address, "127.0.0.1");
    EXPECT_TRUE(a.Scope == "private" || a.Scope == "public") << a.Scope;
  }
  EXPECT_EQ(device_link.Source, inst_);
  EXPECT_EQ(device_link.Target, relay.ID);
  EXPECT_EQ(device_link.State, "connected") << *answer;
  EXPECT_EQ(device_link.ObservedIP, "127.0.0.1");
  ASSERT_TRUE(device_link.DurationMS.has_value());
  EXPECT_GE(*device_link.DurationMS, 0);

  std::lock_guard l(events_mu_);
  ASSERT_EQ(events_.size(), 3u);  // the pending view and one per probe
  for (const auto& [name, payload] : events_) EXPECT_EQ(name, "network:progress");
}

TEST_F(NetworkE2ETest, DeviceProbeRefusalsAndFailures) {
  const admincore::DeviceView row = Row();
  const DeviceConnection conn = Conn();
  struct Case {
    std::string name;
    std::function<void(admincore::DeviceView&, DeviceConnection&)> bend;
    std::string node_error;
    std::string link_error;
    bool verified;
  } cases[] = {
      // The test device has no powershell.exe.
      {"windows roots", [](auto& d, auto&) { d.FileRoots = {"/srv", "/C:/"}; },
       "remote-collector-failed", "remote-collector-failed", true},
      {"a two-byte root is no drive", [](auto& d, auto&) { d.FileRoots = {"C:"}; }, "", "", true},
      {"expired delegation", [](auto& d, auto&) { d.Status = "expired"; },
       "paired-exec-not-authorized", "paired-exec-not-authorized", false},
      {"no shell", [](auto& d, auto&) { d.Shell = false; }, "paired-exec-not-authorized",
       "paired-exec-not-authorized", false},
      {"custom CA", [&](auto&, auto& c) { c.RelayCA = rig_->Path("relay-ca.pem"); },
       "remote-custom-tls-trust-not-configured", "remote-custom-tls-trust-not-configured", false},
      {"custom server name", [](auto&, auto& c) { c.RelayServerName = "localhost"; },
       "remote-custom-tls-trust-not-configured", "remote-custom-tls-trust-not-configured", false},
      {"no observer", [](auto&, auto& c) { c.RelayURL = "https://127.0.0.1/v1/connect"; },
       "invalid network observer", "invalid network observer", false},
      {"no profile", [](auto& d, auto&) { d.Instance = "0123456789abcdef0123456789abcdef"; },
       "selected device has no connection profile", "endpoint-config", false},
  };
  for (const Case& c : cases) {
    admincore::DeviceView d = row;
    DeviceConnection p = conn;
    c.bend(d, p);
    auto [node, link] = app_->probeEndpointNetwork(base::Context::Background(), d, p);
    EXPECT_EQ(node.Error, c.node_error) << c.name;
    EXPECT_EQ(link.Error, c.link_error) << c.name;
    EXPECT_EQ(node.Verified, c.verified) << c.name;
    EXPECT_EQ(node.ID, d.Instance);
    EXPECT_FALSE(link.CheckedAt.empty());
    EXPECT_EQ(link.State, c.node_error.empty() ? "connected" : "unknown") << c.name;
  }

  // A probe that outlives its bound.
  NetworkTestPeer::limits(*app_, {.deviceProbe = std::chrono::milliseconds(1)});
  auto [node, link] = app_->probeEndpointNetwork(base::Context::Background(), row, conn);
  NetworkTestPeer::limits(*app_, {});
  EXPECT_EQ(node.Error, "endpoint-probe-deadline");
  EXPECT_EQ(link.Error, "endpoint-probe-deadline");
}

}  // namespace
}  // namespace quarrix::desktop
