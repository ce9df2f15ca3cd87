// The peer-to-peer path end to end inside network namespaces this test
// makes: a console behind a masquerading router, a real STUN server, and the
// test device on the outside link answering from its own sockets with its
// own STUN and checks. Nothing leaves the namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/admincore/client.h"
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/admincore/traffic.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/session/test_support.h"
#include "internal/state/test_util.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/wss/wss.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/ice.h"
#include "testing/network/relay.h"
#include "testing/services/netns.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
using testing::IceDevice;
using testing::IceDeviceFaults;
using testing::NetnsLab;
using transport::icequic::ErrUDPUnavailable;

constexpr std::string_view kSTUN = "stun:203.0.113.1:3478";
const std::string kRoute = "p2p";
const std::string kToken(40, 't');
const base::IP kDeviceFirst = *base::ParseIP("203.0.113.3");
const base::IP kDeviceSecond = *base::ParseIP("203.0.113.4");

// Either of the device's two addresses, with a port.
bool DeviceEndpoint(std::string_view endpoint) {
  return endpoint.starts_with("203.0.113.3:") || endpoint.starts_with("203.0.113.4:");
}

// Runs fn on a thread inside ns and returns its result; threads fn starts
// stay in ns.
template <class Fn>
auto InNetns(const std::string& ns, Fn fn) {
  return std::async(std::launch::async,
                    [ns, fn]() mutable {
                      auto entered = NetnsLab::Enter(ns);
                      EXPECT_TRUE(entered) << entered.error().Message();
                      return fn();
                    })
      .get();
}

void Echo(const testing::AgentSession&, base::Conn& c) {
  base::Bytes buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

// The lab: the console at 10.77.0.2 behind the router's 203.0.113.2, the
// STUN server at 203.0.113.1 and the device answering on 203.0.113.3 and
// 203.0.113.4 on the outside.
class NetnsLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetnsLab::Make();
    if (!lab) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.error().Message();
    lab_ = std::move(*lab);
    outside_ = *lab_->Add("pub");
    nat_ = *lab_->Add("nat");
    console_ = *lab_->Add("console");
    ASSERT_TRUE(lab_->Link(nat_, "203.0.113.2/24", outside_, "203.0.113.1/24"));
    for (const char* a : {"203.0.113.3/24", "203.0.113.4/24"}) {
      ASSERT_TRUE(lab_->Exec(outside_, {"ip", "addr", "add", a, "dev", "vb1"}));
    }
    ASSERT_TRUE(lab_->Link(console_, "10.77.0.2/24", nat_, "10.77.0.1/24"));
    ASSERT_TRUE(lab_->Exec(console_, {"ip", "route", "add", "default", "via", "10.77.0.1"}));
    auto nat = lab_->Masquerade(nat_, "203.0.113.0/24");
    ASSERT_TRUE(nat) << nat.error().Message();
    auto started = lab_->Start(
        outside_, {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                   "--listening-ip=203.0.113.1", "--listening-port=3478", "--log-file=stdout"});
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_NO_FATAL_FAILURE(WaitForSTUN());
  }

  void TearDown() override {
    if (device_) device_->Stop();
    if (agent_) agent_->Stop();
  }

  // Asks the STUN server from the console's side until it answers, so that
  // every test starts with server-reflexive candidates available.
  void WaitForSTUN() {
    const bool answered = InNetns(console_, [] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(3478);
      inet_pton(AF_INET, "203.0.113.1", &to.sin_addr);
      testing::icestun::Message req;
      req.type = testing::icestun::kBindingRequest;
      req.txid = testing::icestun::NewTxID();
      const base::Bytes wire = testing::icestun::Encode(req, "");
      bool ok = false;
      for (int i = 0; i < 100 && !ok; ++i) {
        sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
          uint8_t buf[512];
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          ok = n > 0 && testing::icestun::Decode(base::ByteView(buf, static_cast<size_t>(n)));
        }
      }
      close(fd);
      return ok;
    });
    ASSERT_TRUE(answered) << "the STUN server never answered";
  }

  // Drops the router's forwarded traffic that matches the nft expression.
  void Block(const std::vector<std::string>& match) {
    ASSERT_TRUE(lab_->Exec(nat_, {"nft", "add", "table", "inet", "block"}));
    ASSERT_TRUE(lab_->Exec(nat_, {"nft", "add", "chain", "inet", "block", "drops",
                                  "{ type filter hook forward priority 0 ; }"}));
    std::vector<std::string> rule{"nft", "add", "rule", "inet", "block", "drops"};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.push_back("drop");
    auto added = lab_->Exec(nat_, rule);
    ASSERT_TRUE(added) << added.error().Message();
  }

  // The device on the outside link and the agent that serves its streams.
  void StartDevice(testing::AgentOptions agent_opts, const session::testsupport::Identity& admin,
                   IceDeviceFaults faults = {}) {
    testing::IceDeviceOptions o;
    o.addresses = {kDeviceFirst, kDeviceSecond};
    o.stun = *base::ParseIPPort("203.0.113.1:3478");
    o.admin_instance = agent_opts.admin.DeviceInstanceID;
    o.agent_instance = agent_opts.identity.DeviceInstanceID;
    o.tls.agent = agent_opts.identity;
    o.tls.agent_secrets = agent_opts.secrets.Clone();
    o.tls.admin_certificate = admin.bundle.CertificateDER;
    o.faults = faults;
    InNetns(outside_, [&] {
      auto d = IceDevice::Open(std::move(o));
      ASSERT_TRUE(d) << d.error().Message();
      device_ = std::move(*d);
    });
    ASSERT_TRUE(device_);
    agent_opts.handlers["path-selection"] = device_->Handler();
    agent_opts.handlers["shell"] = Echo;
    agent_ = std::make_unique<testing::Agent>(std::move(agent_opts));
    device_->Attach(agent_.get());
  }

  // What the device and its agent did, for failure messages.
  std::string Debug() const {
    std::string out = "\ndevice:";
    if (device_)
      for (const auto& e : device_->Events()) out += " [" + e + "]";
    out += "\nagent refusals:";
    if (agent_)
      for (const auto& e : agent_->Refusals()) out += " [" + e + "]";
    return out;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::string outside_, nat_, console_;
  std::unique_ptr<IceDevice> device_;
  std::unique_ptr<testing::Agent> agent_;
};

// ---- The path's own negotiation, with a stand-in signalling session.

class NetnsDial : public NetnsLabTest {
 protected:
  void SetUp() override {
    NetnsLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = session::testsupport::Make("console", "admin");
    auto agent = session::testsupport::Make("device-1", "agent");
    agent_bundle_ = agent.bundle;
    testing::AgentOptions o;
    o.identity = agent.bundle;
    o.secrets = agent.secrets.Clone();
    o.admin = admin_.bundle;
    ASSERT_NO_FATAL_FAILURE(StartDevice(std::move(o), admin_));
    auto tls = securechannel::clientConfigProtocol(nullptr, securechannel::kApplicationProtocol,
                                                   admin_.bundle, admin_.secrets, agent_bundle_);
    ASSERT_TRUE(tls);
    tls_ = std::move(*tls);
    binding_ = {admin_.bundle.DeviceInstanceID, agent_bundle_.DeviceInstanceID,
                "00112233445566778899aabbccddeeff"};
  }

  struct Outcome {
    base::Result<std::unique_ptr<transport::icequic::Conn>> conn;
    base::Duration took;
  };

  // Dials from the console's namespace while the device answers the
  // signalling on the other end of a pipe.
  Outcome Dial(uint16_t version) {
    auto pair = session::testsupport::NewFakePair();
    base::IgnoreError(pair.peer->SetDeadline(std::nullopt));
    auto sig = transport::icequic::SignalingOver(*pair.conn);
    testing::AgentSession s{"path-selection", binding_.Session, std::nullopt, "",
                            session::testsupport::FakeExport};
    auto handler = device_->Handler();
    std::thread device([&] { handler(s, *pair.peer); });
    const transport::icequic::Options opts{.Version = version, .STUN = {std::string(kSTUN)}};
    const auto start = base::MonoClock::now();
    auto conn = InNetns(console_, [&] {
      return transport::icequic::Dial(base::Context::Background(), *sig, *tls_, opts, binding_);
    });
    const auto took = base::MonoClock::now() - start;
    device_->Abandon();
    base::IgnoreError(pair.conn->Close());
    device.join();
    return {std::move(conn), took};
  }

  // The dual-proof "diagnostic" session on the path's stream and one round trip.
  void Authenticate(transport::icequic::Conn& conn) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto info = session::OpenAuthenticatedClient(ctx, conn, "diagnostic", admin_.bundle,
                                                 admin_.secrets, agent_bundle_);
    ASSERT_TRUE(info) << info.error().Message() << Debug();
    auto caps = session::DiagnosticCapabilities(conn);
    ASSERT_TRUE(caps) << caps.error().Message();
  }

  session::testsupport::Identity admin_;
  identity::Bundle agent_bundle_;
  std::optional<securechannel::Config> tls_;
  transport::icequic::Binding binding_;
};

TEST_F(NetnsDial, EveryVersionConnectsThroughNATWithServerReflexiveCandidates) {
  for (uint16_t version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto [conn, took] = Dial(version);
    ASSERT_TRUE(conn) << conn.error().Message();
    // One of the device's own addresses on the outside link, and a path
    // the session protocol accepts.
    EXPECT_TRUE(DeviceEndpoint((*conn)->RemoteAddr().address)) << (*conn)->RemoteAddr().address;
    ASSERT_NO_FATAL_FAILURE(Authenticate(**conn));
    EXPECT_TRUE((*conn)->Close());
  }
  // The console's offers carried its mapping on the router, learnt from
  // the real STUN server.
  const auto offers = device_->AdminOffers();
  ASSERT_FALSE(offers.empty());
  for (const auto& o : offers) {
    bool srflx = false;
    for (const auto& c : o.candidates) srflx |= c.find(" 203.0.113.2 ") != std::string::npos;
    EXPECT_TRUE(srflx) << "no server-reflexive candidate in round " << static_cast<int>(o.round);
  }
}

TEST_F(NetnsDial, FailuresEndAsTheyShouldWithinTheirBudgets) {
  struct Case {
    std::string name;
    uint16_t version;
    IceDeviceFaults faults;
    std::string message;  // what the error says (its start)
    bool udp_unavailable;
  };
  const std::vector<Case> cases = {
      {"path unavailable", 1, {.path_unavailable = true}, "ICE UDP path unavailable", true},
      {"device checks connect but it reports udp-unreachable",
       2,
       {.report_unreachable = true},
       "ICE UDP path unavailable",
       true},
      {"expired offer",
       1,
       {.expired_offer = true},
       "ICE offer has invalid identity/session/role/expiry/credential bounds",
       false},
      {"reply with an offer and a reason",
       1,
       {.reply_with_reason = true},
       "invalid ICE offer response",
       false},
      {"no QUIC answer",
       1,
       {.no_quic = true},
       "ICE UDP path unavailable: QUIC handshake unreachable",
       true},
      {"replayed credentials in round 2",
       3,
       {.unreachable_rounds = 1, .replay_credentials = true},
       "replayed ICE discovery credentials or generation",
       false},
      {"no round gets a path",
       3,
       {.unreachable_rounds = 3},
       "ICE UDP path unavailable: bounded coordinated rounds exhausted",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetFaults(c.faults);
    auto [conn, took] = Dial(c.version);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Message().starts_with(c.message)) << conn.error().Message();
    EXPECT_EQ(base::Is(conn.error(), ErrUDPUnavailable), c.udp_unavailable);
    // The whole attempt's budget, and a little for a loaded machine.
    EXPECT_LT(took, c.version == 3 ? 34s : 10s);
  }
}

TEST_F(NetnsDial, BothEndsKeepTheOnePairTheConsoleNominated) {
  // The device's first address sits behind a slow link: the console's check
  // there arrives long after the one to the second address has connected.
  // A device that follows the latest nomination would then move away from
  // the pair the console kept, unless only that pair was ever nominated.
  device_->SetFaults({.first_address_latency = 2s});
  auto [conn, took] = Dial(1);
  ASSERT_TRUE(conn) << conn.error().Message() << Debug();
  const std::string selected = (*conn)->RemoteAddr().address;
  ASSERT_TRUE(device_->WaitCheck(kDeviceFirst, 10s)) << "no check reached the slow address";
  std::vector<std::string> nominated;
  for (const auto& c : device_->Checks()) {
    const std::string pair = c.local.String();
    if (c.nominating && (nominated.empty() || nominated.back() != pair)) nominated.push_back(pair);
  }
  EXPECT_EQ(nominated, std::vector<std::string>{selected});
  ASSERT_NO_FATAL_FAILURE(Authenticate(**conn));
  EXPECT_TRUE((*conn)->Close());
}

TEST_F(NetnsDial, RoundsWithoutAPathAreFollowedByFreshOnes) {
  device_->SetFaults({.unreachable_rounds = 2});
  auto [conn, took] = Dial(3);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_NO_FATAL_FAILURE(Authenticate(**conn));
  const auto events = device_->Events();
  EXPECT_EQ(events, (std::vector<std::string>{"v3 round 1: unreachable", "v3 round 2: unreachable",
                                              "v3 round 3: ready", "v3: quic"}));
  // Every round's credentials were fresh on the console's side too.
  const auto offers = device_->AdminOffers();
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_NE(offers[0].ufrag, offers[1].ufrag);
  EXPECT_NE(offers[1].generation, offers[2].generation);
}

TEST_F(NetnsDial, NoUDPPathBlockedSTUNAndASilentDevice) {
  // A silent device: the signalling read outlasts the 8-second budget and
  // is not a missing UDP path.
  device_->SetFaults({.silent = true});
  {
    auto [conn, took] = Dial(1);
    ASSERT_FALSE(conn);
    EXPECT_FALSE(base::Is(conn.error(), ErrUDPUnavailable)) << conn.error().Message();
    EXPECT_GE(took, 7s);
    EXPECT_LT(took, 10s);
  }
  // STUN blocked: gathering gives up on the mapping after its second, and
  // the checks still find the device.
  device_->SetFaults({});
  ASSERT_NO_FATAL_FAILURE(Block({"udp", "dport", "3478"}));
  {
    auto [conn, took] = Dial(1);
    ASSERT_TRUE(conn) << conn.error().Message();
    const auto offers = device_->AdminOffers();
    for (const auto& c : offers.back().candidates) EXPECT_EQ(c.find("srflx"), std::string::npos);
  }
  // No UDP at all through the router: the checks fail within the budget.
  ASSERT_NO_FATAL_FAILURE(Block({"meta", "l4proto", "udp"}));
  {
    auto [conn, took] = Dial(1);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrUDPUnavailable)) << conn.error().Message();
    EXPECT_LT(took, 10s);
  }
}

// ---- The device client's opener over the relay, as the reuse pool calls it.

class NetnsOpenICE : public NetnsLabTest {
 protected:
  void SetUp() override {
    NetnsLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The relay and the device's wait on it live in the console's namespace:
    // only the path itself has to cross the router.
    InNetns(console_, [&] {
      auto r = testing::StartRelay(dir_.Path(), {kRoute}, kToken);
      ASSERT_TRUE(r) << r.error().Message();
      relay_ = std::move(*r);
    });
    ASSERT_TRUE(relay_);
    admincore::Config c = testing::ConsoleConfig(dir_.Path(), *relay_, kRoute);
    c.P2PSTUN = {std::string(kSTUN)};
    c.P2PPortPrediction = true;
    config_ = c;
    client_.emplace(admincore::New(c).value());
    ASSERT_TRUE(client_->InitIdentity("console", "fleet"));
  }

  void TearDown() override {
    NetnsLabTest::TearDown();
    if (relay_) relay_->Stop();
  }

  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }

  // Pairs through the message files and starts the device waiting on the relay.
  void PairAndStart(std::vector<std::string> capabilities) {
    state::Permission grant;
    grant.Diagnostic = true;
    grant.Shell = true;
    auto paired = testing::PairDevice(*client_, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    admin_ = {paired->admin, {}};
    agent_bundle_ = paired->identity;
    testing::AgentOptions o = paired->Options();
    o.capabilities = std::move(capabilities);
    ASSERT_NO_FATAL_FAILURE(StartDevice(std::move(o), admin_));
    InNetns(console_,
            [&] { ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken)); });
  }

  base::Result<admincore::SecureSession> OpenICE(uint16_t version) {
    return InNetns(console_, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
      return admincore::openICE(*client_, ctx, version);
    });
  }

  state::testing::TempDir dir_;
  admincore::Config config_;
  std::optional<admincore::Client> client_;
  std::unique_ptr<testing::Relay> relay_;
  session::testsupport::Identity admin_;
  identity::Bundle agent_bundle_;
};

TEST_F(NetnsOpenICE, EveryVersionCarriesAMultiplexedParentWithAuthenticatedStreams) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(
      {std::string(session::kCapabilityMultiplex), std::string(session::kCapabilityICEQUICv3)}));
  for (uint16_t version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto s = OpenICE(version);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Info.Transport, "direct-quic");
    EXPECT_EQ(s->Info.StreamType, "diagnostic");
    EXPECT_EQ(s->Info.PathGeneration.size(), 64u);
    EXPECT_TRUE(DeviceEndpoint(s->Secure->RemoteAddr().address));
    // The signalling session has ended; the path is the device's one counted
    // carrier, and its bytes are the device's traffic.
    const auto opened = admincore::SampleTraffic(admincore::CurrentPackage()->Traffic(),
                                                 agent_bundle_.DeviceInstanceID);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Active, 1);
    // The parent of the pool's logical streams: the multiplex answer, then a
    // shell stream that authenticates again inside it.
    auto caps = session::DiagnosticCapabilities(*s->Secure);
    ASSERT_TRUE(caps) << caps.error().Message();
    EXPECT_NE(std::find(caps->begin(), caps->end(), session::kCapabilityMultiplex), caps->end());
    auto mux = yamux::Session::ClientSharing(s->Secure, session::MultiplexAdminConfig());
    ASSERT_TRUE(mux) << mux.error().Message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto stream = (*mux)->Open(ctx);
    ASSERT_TRUE(stream) << stream.error().Message();
    auto logical = session::LogicalConnection(std::move(*stream), s->Secure, s->Info);
    auto info = session::OpenAuthenticatedClient(ctx, *logical, "shell", s->Local.Data.Local,
                                                 s->Local.Secrets, s->Pairing.Peer);
    ASSERT_TRUE(info) << info.error().Message();
    const std::string msg = "over the path, version " + std::to_string(version);
    ASSERT_TRUE(base::WriteAll(*logical, base::AsBytes(msg)));
    std::string got(msg.size(), '\0');
    ASSERT_TRUE(base::ReadFull(
        *logical, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
    const auto carried = admincore::SampleTraffic(admincore::CurrentPackage()->Traffic(),
                                                  agent_bundle_.DeviceInstanceID);
    ASSERT_TRUE(carried);
    EXPECT_GE(carried->SentBytes, opened->SentBytes + msg.size());
    EXPECT_GE(carried->ReceivedBytes, opened->ReceivedBytes + msg.size());
    base::IgnoreError(logical->Close());
    base::IgnoreError((*mux)->Close());
    EXPECT_TRUE(s->Close());
    const auto closed = admincore::SampleTraffic(admincore::CurrentPackage()->Traffic(),
                                                 agent_bundle_.DeviceInstanceID);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Active, 0);
    EXPECT_EQ(closed->Disconnects, opened->Disconnects + 1);
  }
  // The device's public endpoint was remembered for port prediction.
  const auto hints =
      admincore::readICEHints(admincore::CurrentPackage()->ICEHintsLock(),
                              admincore::iceHintsPath(config_.StatePath), base::WallClock::now());
  ASSERT_FALSE(hints.entries.empty());
  EXPECT_LE(hints.entries.size(), 2u) << "one endpoint per device socket";
  for (const auto& e : hints.entries) EXPECT_TRUE(DeviceEndpoint(e.Endpoint)) << e.Endpoint;
  // Each opening authenticated three times at the device: the signalling
  // session, the path's parent and the stream inside it.
  EXPECT_TRUE(agent_->WaitSessions(9, 5s));
}

TEST_F(NetnsOpenICE, ADeviceWithoutTheMultiplexLabelAnswersButIsNoParent) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart({std::string(session::kCapabilityICEQUICv1)}));
  auto s = OpenICE(1);
  ASSERT_TRUE(s) << s.error().Message();
  auto caps = session::DiagnosticCapabilities(*s->Secure);
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(*caps, std::vector<std::string>{std::string(session::kCapabilityICEQUICv1)});
  // The session stays a plain diagnostic one: another query is answered.
  auto again = session::DiagnosticCapabilities(*s->Secure);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(s->Close());
}

TEST_F(NetnsOpenICE, WithoutPortPredictionNoEndpointIsRemembered) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart({std::string(session::kCapabilityMultiplex)}));
  admincore::Config c = config_;
  c.P2PPortPrediction = false;
  auto client = admincore::New(c).value();
  auto s = InNetns(console_, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
    return admincore::openICE(client, ctx, 2);
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Close());
  EXPECT_FALSE(std::filesystem::exists(admincore::iceHintsPath(c.StatePath)));
}

TEST_F(NetnsOpenICE, APathRefusalIsAMissingUDPPath) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart({std::string(session::kCapabilityMultiplex)}));
  device_->SetFaults({.path_unavailable = true});
  auto s = OpenICE(2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrUDPUnavailable)) << s.error().Message();
}

}  // namespace
}  // namespace quarrix
