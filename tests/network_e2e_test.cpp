// The network view against the test device over the loopback relay: the
// device's probe script runs for real (python3, ip -j, HTTPS to the relay's
// observer with the relay's CA in SSL_CERT_FILE), and the device probe's
// refusals and failures.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/services/netns.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {

// Replaces the whole limit set, so a test that names one member leaves the rest at their defaults,
// and passing {} puts every limit back.
struct NetworkTestPeer {
  static void limits(App& a, NetworkLimits l) { a.telemetry().networkLimits = l; }
};

namespace {

// One console, relay and paired device serve every test here, so state carries over from test to
// test. The first test counts the events gathered since setup and expects a relay without an
// owner's note; a topology refresh or saved note running before it would break both checks. Tests
// that change limits or the exec environment put them back for the same reason.
class NetworkE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    rig_ = new WorkspaceRig(dir_->path());
    ASSERT_TRUE(WriteConsoleConfig(dir_->path()));
    // The handler and the tests share events_ only under events_mu_, since progress may arrive
    // while a test reads or clears the list.
    auto console =
        StartConsoleApp(dir_->path(), {}, [](std::string_view name, const std::string& payload) {
          std::lock_guard l(events_mu_);
          events_.push_back({std::string(name), payload});
        });
    ASSERT_TRUE(console) << console.error().Message();
    app_ = console->app.release();
    access_ = console->access.release();
    // Pairing calls back through Call, which dereferences access_, so both pointers must be stored
    // before this step.
    auto inst = rig_->Pair(
        *app_, [](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(rig_->Serve(false));
    // A device that trusts its relay, and a profile that names no CA of its
    // own: the console reaches the relay through its system roots.
    rig_->shell->SetExecEnvironment(
        {.path_first = "", .extra = {"SSL_CERT_FILE=" + rig_->Path("relay-ca.pem")}});
    // With a CA of its own in the profile, the device probe would stop at
    // remote-custom-tls-trust-not-configured, as the custom CA case below shows.
    AppTestPeer::change(*app_, [](DesktopConfig& cfg) { cfg.Connections[0].RelayCA.clear(); });
    auto roots = tls::tlsclient::RootPool::FromPEM(rig_->relay->CAPEM());
    ASSERT_TRUE(roots);
    // These roots hold for the whole process, not just this app, so teardown resets them with
    // nullptr.
    tls::tlsclient::SetSystemRootsForTesting(*roots);
  }
  // The order matters: access_ goes before the app_ it was made with, the connection pool closes
  // before the device stops serving, and dir_ goes last because rig_ and the console work on its
  // path.
  static void TearDownTestSuite() {
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    delete access_;
    delete app_;
    admincore::CurrentPackage()->Pool().Close();
    base::IgnoreError(rig_->StopServing());
    delete rig_;
    delete dir_;
  }
  // A failed ASSERT in the suite's setup returns only from that function. This check keeps a test
  // body from dereferencing app_ when the console never started.
  void SetUp() override { ASSERT_NE(app_, nullptr); }

  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }
  static base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // Expects exactly one paired device. With no rows it records the failure and returns an empty
  // view, so the caller never reads the front of an empty list.
  static admincore::DeviceView Row() {
    auto rows = app_->core().currentClient()->Devices();
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : admincore::DeviceView{};
  }
  // Returned by value, so a test can alter its profile without touching the app's configuration;
  // at(0) throws if no connection exists.
  static DeviceConnection Conn() { return app_->core().GetConfig().Connections.at(0); }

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
  // The relay's counter runs on across tests, so only the difference counts: one request from the
  // console's own probe and one from the device's script, for example 0 before and 2 after.
  const int before = rig_->relay->AddressRequests();
  auto answer = Call("RefreshNetworkTopology", "[]");
  ASSERT_TRUE(answer) << answer.error().Message();
  NetworkTopology view;
  ASSERT_TRUE(base::FromJSON(*answer, view)) << *answer;
  // The order is fixed and later checks index by it: node 0 is the console, 1 the relay, 2 the
  // device; link 0 joins the console to the relay and link 1 the device to the relay.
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
  // The console's address is what the observer saw, and over loopback that is 127.0.0.1. The
  // relay's own PublicIP stays empty above, because a loopback peer does not count as public
  // there.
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
  // The device's interface list leaves loopback out, even though its observed address is loopback.
  // An empty list passes too, as on a machine with no other address.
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
    // Changes copies of the paired row and profile just before the probe, so each case differs
    // from a working device in one respect.
    std::function<void(admincore::DeviceView&, DeviceConnection&)> bend;
    std::string node_error;
    // Matches node_error in every case but the last, where an instance without a profile gives a
    // sentence on the node and the short code endpoint-config on the link.
    std::string link_error;
    // Tells whether the device was reached by an authorized command, not whether its answer was
    // usable: the failed Windows collector still leaves it true, while refusals made beforehand
    // leave it false.
    bool verified;
  } cases[] = {
      // The test device has no powershell.exe.
      {"windows roots",
       [](auto& d, auto&) {
         // One drive-shaped root is enough to choose the Windows collector, even after a plain
         // /srv. The next case's C: lacks the slashes and stays with the Linux one.
         d.FileRoots = {"/srv", "/C:/"};
       },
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
  // Calls the probe directly instead of refreshing the topology, so no relay probe or progress
  // event takes part.
  for (const Case& c : cases) {
    admincore::DeviceView d = row;
    DeviceConnection p = conn;
    c.bend(d, p);
    auto [node, link] = app_->telemetry().probeEndpointNetwork(base::Context::Background(), d, p);
    EXPECT_EQ(node.Error, c.node_error) << c.name;
    EXPECT_EQ(link.Error, c.link_error) << c.name;
    EXPECT_EQ(node.Verified, c.verified) << c.name;
    EXPECT_EQ(node.ID, d.Instance);
    EXPECT_FALSE(link.CheckedAt.empty());
    EXPECT_EQ(link.State, c.node_error.empty() ? "connected" : "unknown") << c.name;
  }

  // Output up to 64 KiB is read; one byte more is refused. The device's
  // python3 prints an object padded to the size asked for and exits before
  // the script runs.
  const std::string site = Path("site");
  ASSERT_TRUE(base::MkdirAllPrivate(site));
  // Python imports sitecustomize from PYTHONPATH at startup, ahead of the script it was given. The
  // head is 69 bytes and the closing quote and brace 2, so SIZE 65536 gives 65465 pad bytes and
  // exactly 65536 in all. The flush must precede os._exit, which drops buffered output.
  ASSERT_TRUE(
      base::WriteFileAtomic(site + "/sitecustomize.py",
                            base::AsBytes("import os, sys\n"
                                          "head = '{\"public_ip\":\"192.0.2.77\",\"duration_ms\":1,"
                                          "\"state\":\"connected\",\"pad\":\"'\n"
                                          "n = int(os.environ['SIZE']) - len(head) - 2\n"
                                          "sys.stdout.write(head + 'x' * n + '\"}')\n"
                                          "sys.stdout.flush()\nos._exit(0)\n"),
                            {.mode = 0600}));
  for (auto [size, want] : {std::pair{65536, ""}, {65537, "remote-collector-failed"}}) {
    rig_->shell->SetExecEnvironment(
        {.path_first = "", .extra = {"PYTHONPATH=" + site, "SIZE=" + std::to_string(size)}});
    auto [node, link] = app_->telemetry().probeEndpointNetwork(base::Context::Background(), row, conn);
    EXPECT_EQ(link.Error, want) << size;
    EXPECT_EQ(link.ObservedIP, size == 65536 ? "192.0.2.77" : "") << size;
    // Refused output does not undo the verification: the command did run on the paired device.
    EXPECT_TRUE(node.Verified);
  }
  // Without this, PYTHONPATH would go on replacing the script's output in the later probes and
  // tests.
  rig_->shell->SetExecEnvironment(
      {.path_first = "", .extra = {"SSL_CERT_FILE=" + rig_->Path("relay-ca.pem")}});

  // A probe that outlives its bound.
  NetworkTestPeer::limits(*app_, {.deviceProbe = std::chrono::milliseconds(1)});
  auto [node, link] = app_->telemetry().probeEndpointNetwork(base::Context::Background(), row, conn);
  // Restored right after the call, since the app is shared and a 1 ms bound would fail the later
  // tests' probes.
  NetworkTestPeer::limits(*app_, {});
  EXPECT_EQ(node.Error, "endpoint-probe-deadline");
  EXPECT_EQ(link.Error, "endpoint-probe-deadline");
}

TEST_F(NetworkE2ETest, TheOwnersNoteJoinsTheRelaysNode) {
  const std::string relay_url = rig_->relay->URL();
  std::string args = "[";
  // Quotes and escapes the URL, so the call receives a two-element JSON array: the URL, then both
  // addresses in one comma-separated string.
  base::AppendJSONString(args, relay_url);
  args += R"(,"10.20.30.40, 192.0.2.1"])";
  auto saved = Call("SetRelayNetworkAddresses", args);
  ASSERT_TRUE(saved) << saved.error().Message();
  DesktopConfig on_disk;
  // Reads the file rather than the app's memory, which shows the note was saved and already split
  // into two addresses.
  ASSERT_TRUE(base::FromJSON(ReadAll(Path("desktop/config.json")), on_disk));
  EXPECT_EQ(on_disk.RelayNetworkNotes.at(relay_url).Addresses.size(), 2u);
  // Cancelling while no refresh runs must succeed, not report an error.
  auto idle = Call("CancelNetworkTopology", "[]");
  ASSERT_TRUE(idle) << idle.error().Message();

  auto answer = Call("RefreshNetworkTopology", "[]");
  ASSERT_TRUE(answer) << answer.error().Message();
  NetworkTopology view;
  ASSERT_TRUE(base::FromJSON(*answer, view)) << *answer;
  ASSERT_EQ(view.Nodes.size(), 3u);
  const NetworkNode& relay = view.Nodes[1];
  // The connection's peer comes first, then the note's two addresses in the order the owner gave
  // them.
  ASSERT_EQ(relay.Addresses->size(), 3u) << *answer;
  EXPECT_EQ(relay.Addresses->at(0).Interface, "transport-peer");
  EXPECT_EQ(relay.Addresses->at(1).Address, "10.20.30.40");
  EXPECT_EQ(relay.Addresses->at(1).Scope, "private");
  EXPECT_EQ(relay.PublicIP, "192.0.2.1");
  EXPECT_EQ(relay.AddressSource, "owner-note");
  EXPECT_EQ(relay.AddressCheckedAt, on_disk.RelayNetworkNotes.at(relay_url).RecordedAt);
  EXPECT_EQ((*view.Links)[0].State, "connected");
}

TEST_F(NetworkE2ETest, AnUnprobedDeviceStillShowsItsTraffic) {
  // A command counts the device's carrier in this process first.
  auto [node, link] = app_->telemetry().probeEndpointNetwork(base::Context::Background(), Row(), Conn());
  ASSERT_TRUE(node.Verified) << node.Error;
  {
    std::lock_guard l(events_mu_);
    // Earlier refreshes left events here; clearing them makes the final emptiness check speak for
    // this cycle alone.
    events_.clear();
  }
  // A cycle that has ended before it could launch anything.
  NetworkTestPeer::limits(*app_, {.cycle = base::Duration::zero()});
  // An expired cycle is still a successful call: the view keeps all its nodes and links, and each
  // one that needed a probe carries cycle-deadline. Node 0, the console itself, is left out of the
  // check.
  auto view = app_->telemetry().RefreshNetworkTopology();
  NetworkTestPeer::limits(*app_, {});
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->Nodes.size(), 3u);
  for (size_t i = 1; i < 3; i++) EXPECT_EQ(view->Nodes[i].Error, "cycle-deadline");
  for (const NetworkLink& k : *view->Links) {
    EXPECT_EQ(k.Error, "cycle-deadline");
    EXPECT_EQ(k.State, "unknown");
  }
  ASSERT_TRUE(view->Nodes[2].Traffic.has_value());
  EXPECT_GT(view->Nodes[2].Traffic->SentBytes, 0u);
  std::lock_guard l(events_mu_);
  EXPECT_TRUE(events_.empty());  // none once the cycle has ended
}

// Passes one connection at a time from listen to target, until the client
// or the target ends it.
class Forwarder {
 public:
  // If listening fails, listener_ stays null and no thread starts; Address and the destructor both
  // allow for that. The thread starts last because it uses listener_ at once.
  Forwarder(const std::string& listen, std::string target) : target_(std::move(target)) {
    auto l = base::ListenTCP(listen);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      for (;;) {
        auto client = listener_->Accept(base::Context::Background());
        // Accept fails once the destructor closes the listener, and this is how the loop ends.
        if (!client) return;
        auto relay = base::DialTCP(base::Context::Background(), target_);
        if (!relay) continue;
        // Declared after client and relay, so it is joined before either is destroyed and its
        // references stay valid. Both connections are closed ahead of that join, so the upward
        // copy does not wait on an idle peer.
        std::jthread up([&] { Pipe(**client, **relay); });
        Pipe(**relay, **client);
        base::IgnoreError((*client)->Close());
        base::IgnoreError((*relay)->Close());
      }
    });
  }
  ~Forwarder() {
    if (listener_) base::IgnoreError(listener_->Close());
  }
  std::string Address() const { return listener_ ? listener_->LocalAddr().address : ""; }

 private:
  // Copies one direction until a read or write fails, then closes the receiving side. The opposite
  // copy reads from that side, so it ends as well.
  static void Pipe(base::Conn& from, base::Conn& to) {
    base::Bytes buf(16384);
    for (;;) {
      auto n = from.Read(buf);
      if (!n || !base::WriteAll(to, base::ByteView(buf).first(*n))) break;
    }
    base::IgnoreError(to.Close());
  }
  std::string target_;
  std::unique_ptr<base::Listener> listener_;
  // Must stay the last member: members are destroyed in reverse order, so the thread is joined
  // while listener_ and target_ still exist.
  std::jthread thread_;
};

// A relay reached at a public documentation address has it as its public
// address; one reached inside the benchmarking range 198.18.0.0/15 only as
// the transport's peer.
TEST(NetworkLabTest, ARelaysPublicAddressComesFromTheConnectionsPeer) {
  auto lab = testing::NetnsLab::Make();
  if (!lab) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.error().Message();
  auto ns = (*lab)->Add("relay");
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const char* a : {"192.0.2.10/32", "198.19.255.10/32"}) {
    ASSERT_TRUE((*lab)->Exec(*ns, {"ip", "address", "add", a, "dev", "lo"}));
  }
  // A Linux network namespace belongs to a thread, so a thread of its own enters it and the test's
  // main thread stays outside. The relay and forwarder threads started in here inherit the
  // namespace.
  std::async(std::launch::async, [&] {
    auto entered = testing::NetnsLab::Enter(*ns);
    ASSERT_TRUE(entered) << entered.error().Message();
    TempDir dir;
    auto relay = testing::Relay::Start({});
    ASSERT_TRUE(relay) << relay.error().Message();
    WriteMode(dir / "ca.pem", (*relay)->CAPEM());
    for (auto [host, is_public] : {std::pair{"192.0.2.10", true}, {"198.19.255.10", false}}) {
      Forwarder f(std::string(host) + ":0", (*relay)->Address());
      const DeviceConnection p{.RelayURL = "wss://" + f.Address() + "/v1/connect",
                               .RelayCA = dir / "ca.pem",
                               .RelayServerName = "127.0.0.1"};
      auto [node, link] = probeRelayHTTPS(base::Context::Background(), p, base::SystemNow());
      EXPECT_EQ(link.State, "connected") << host << ": " << link.Error;
      EXPECT_EQ(link.ObservedIP, "127.0.0.1");
      EXPECT_EQ(node.TransportPeerIP, host);
      EXPECT_EQ(node.PublicIP, is_public ? host : "") << host;
      // Both hosts give the same single transport row; only PublicIP tells the public address from
      // the benchmarking one.
      const std::vector<HostAddress> rows = {{"transport-peer", host, "transport"}};
      EXPECT_EQ(*node.Addresses, rows);
    }
  }).get();
}

}  // namespace
}  // namespace quarrix::desktop
