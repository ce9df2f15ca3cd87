// The peer-to-peer path's sockets, STUN and checks inside network namespaces
// this test makes: a console behind a masquerading router, a real STUN
// server and a device on the outside link. Nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/protocol/frame.h"
#include "internal/session/test_support.h"
#include "internal/transport/icequic/agent.h"
#include "internal/transport/icequic/peer.h"
#include "internal/transport/icequic/quic.h"
#include "internal/transport/icequic/sockets.h"
#include "internal/transport/icequic/test_support.h"
#include "testing/netns.h"
#include "testing/tlsdevice.h"

namespace quarrix::transport::icequic {
namespace {

using testsupport::PairPath;

using testing::NetnsLab;

// Runs fn on a thread inside ns and returns its result.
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

std::vector<Candidate> Gather(iceAgent& a) {
  auto done = std::make_shared<std::promise<std::vector<Candidate>>>();
  auto got = std::make_shared<std::vector<Candidate>>();
  a.OnCandidate([done, got](const std::optional<Candidate>& c) {
    if (c) {
      got->push_back(*c);
    } else {
      done->set_value(*got);
    }
  });
  auto f = done->get_future();
  EXPECT_TRUE(a.GatherCandidates());
  return f.get();
}

class NetnsPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetnsLab::Make();
    if (!lab) GTEST_SKIP() << "network namespaces cannot be made here: " << lab.error().Message();
    lab_ = std::move(*lab);
    outside_ = *lab_->Add("pub");
    nat_ = *lab_->Add("nat");
    console_ = *lab_->Add("console");
    ASSERT_TRUE(lab_->Link(nat_, "203.0.113.2/24", outside_, "203.0.113.1/24"));
    ASSERT_TRUE(lab_->Exec(outside_, {"ip", "addr", "add", "203.0.113.3/24", "dev", "vb1"}));
    ASSERT_TRUE(lab_->Link(console_, "10.77.0.2/24", nat_, "10.77.0.1/24"));
    ASSERT_TRUE(lab_->Exec(console_, {"ip", "route", "add", "default", "via", "10.77.0.1"}));
    auto nat = lab_->Masquerade(nat_, "203.0.113.0/24");
    ASSERT_TRUE(nat) << nat.error().Message();
    auto started = lab_->Start(
        outside_, {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                   "--listening-ip=203.0.113.1", "--listening-port=3478", "--log-file=stdout"});
    ASSERT_TRUE(started) << started.error().Message();
  }

  std::unique_ptr<NetnsLab> lab_;
  std::string outside_, nat_, console_;
};

TEST_F(NetnsPath, ServerReflexiveThroughNATAndChecksConnect) {
  const Options opts{.Version = 1, .STUN = {"stun:203.0.113.1:3478"}};
  auto servers = ValidateOptions(opts);
  ASSERT_TRUE(servers);

  // The console's side: interfaces, addresses and sockets as its own namespace shows them.
  std::unique_ptr<udpMux> cmux;
  InNetns(console_, [&] {
    auto net = platformNetwork();
    ASSERT_TRUE(net);
    auto addrs = candidateAddresses(**net, *servers, opts);
    ASSERT_TRUE(addrs) << addrs.error().Message();
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ((*addrs)[0].String(), "10.77.0.2");
    auto sock = listenCandidateUDPWithPort(**net, (*addrs)[0], 0, 0);
    ASSERT_TRUE(sock) << sock.error().Message();
    cmux = std::make_unique<udpMux>(std::move(*sock));
  });
  ASSERT_TRUE(cmux);
  EXPECT_GE(cmux->LocalAddr().port, kMinLocalPort);
  EXPECT_LE(cmux->LocalAddr().port, kMaxLocalPort);

  // The STUN server may still be starting: gather until it answers, a bounded number of times.
  std::unique_ptr<iceAgent> console;
  std::vector<Candidate> local;
  for (int attempt = 0; attempt < 20; ++attempt) {
    console = std::make_unique<iceAgent>(iceAgent::Config{.controlling = true,
                                                          .host = {cmux.get()},
                                                          .reflexive = cmux.get(),
                                                          .stun = *servers,
                                                          .opts = opts});
    local = Gather(*console);
    if (local.size() == 2) break;
  }
  ASSERT_EQ(local.size(), 2u) << "no server-reflexive candidate from the STUN server";
  EXPECT_EQ(local[1].type, CandidateType::kServerReflexive);
  EXPECT_EQ(local[1].address, "203.0.113.2");
  EXPECT_EQ(local[1].related, cmux->LocalAddr());

  std::unique_ptr<udpMux> dmux;
  InNetns(outside_, [&] {
    auto sock = ListenPlainUDP({*base::ParseIP("203.0.113.3"), 0});
    ASSERT_TRUE(sock);
    dmux = std::make_unique<udpMux>(std::move(*sock));
  });
  ASSERT_TRUE(dmux);
  iceAgent device(
      iceAgent::Config{.controlling = false, .host = {dmux.get()}, .opts = {.Version = 1}});
  auto remote = Gather(device);
  ASSERT_EQ(remote.size(), 1u);
  for (const auto& c : local) ASSERT_TRUE(device.AddRemoteCandidate(c));
  ASSERT_TRUE(console->AddRemoteCandidate(remote[0]));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  auto accepted = std::async(std::launch::async, [&, ctx = ctx] {
    return device.Accept(ctx, console->LocalUfrag(), console->LocalPassword());
  });
  auto cc = console->Dial(ctx, device.LocalUfrag(), device.LocalPassword());
  ASSERT_TRUE(cc) << cc.error().Message();
  auto dc = accepted.get();
  ASSERT_TRUE(dc) << dc.error().Message();
  // The device sees the console through the router's mapping.
  EXPECT_EQ((*dc)->RemoteAddr().ip.String(), "203.0.113.2");
  ASSERT_TRUE((*dc)->Write(base::AsBytes("\x41hello")));
  uint8_t buf[32];
  auto n = (*cc)->Read(buf, base::MonoClock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(base::AsString(base::ByteView(buf, *n)), "\x41hello");
}

const Binding kBinding{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                       "00112233445566778899aabbccddeeff"};

// The device on the outside link: answers the offer (every round of
// version 3 with fresh credentials), reports its checks, serves QUIC and
// echoes the stream.
base::Status RunDevice(const std::string& ns, base::Conn& sig, uint16_t version, SSL_CTX* server) {
  TRY(NetnsLab::Enter(ns));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(40));
  const int rounds = version == 3 ? 3 : 1;
  for (int r = 1; r <= rounds; ++r) {
    Offer admin;
    TRY(protocol::Read(sig, admin));
    Options o{.Version = version, .round = static_cast<uint8_t>(version == 3 ? r : 0)};
    auto p = TRY(peer::newPeerWithSockets(ctx, kBinding, nullptr, o, kRoleAgent));
    TRY(protocol::Write(sig,
                        offerReply{.Version = version, .Offer = p->offer(), .Round = o.round}));
    discoveryAck ack;
    if (version == 3) TRY(protocol::Read(sig, ack));
    auto [cctx, ccancel] = base::WithTimeout(ctx, std::chrono::seconds(8));
    auto ice = p->connect(cctx, admin);
    status st{.Version = version, .Ready = ice.has_value(), .Round = o.round};
    if (!ice) st.Reason = std::string(kReasonUDPUnreachable);
    TRY(protocol::Write(sig, st));
    if (version == 3) {
      TRY(protocol::Read(sig, ack));
      if (!ack.Connected) continue;
    }
    if (!ice) return ice.error();
    auto quic = TRY(
        quicConnection::Accept(ctx, std::make_unique<PairPath>(std::move(*ice)), SSL_new(server)));
    TRY(quic->AcceptStream(ctx));
    uint8_t buf[4096];
    for (;;) {
      auto n = quic->Read(buf, base::MonoClock::now() + std::chrono::seconds(10));
      if (!n) return base::Ok();
      TRY(quic->Write(base::ByteView(buf, *n), std::nullopt));
    }
  }
  return base::Ok();
}

TEST_F(NetnsPath, DialEveryVersionThroughNAT) {
  auto admin = session::testsupport::Make("console", "admin");
  auto agent = session::testsupport::Make("device-1", "agent");
  testing::DeviceTLSOptions o;
  o.agent = agent.bundle;
  o.agent_secrets = agent.secrets.Clone();
  o.admin_certificate = admin.bundle.CertificateDER;
  auto server = testing::MakeDeviceSSLContext(o);
  ASSERT_TRUE(server);
  auto tls = securechannel::clientConfigProtocol(nullptr, securechannel::kApplicationProtocol,
                                                 admin.bundle, admin.secrets, agent.bundle);
  ASSERT_TRUE(tls);
  for (uint16_t version : {1, 2, 3}) {
    auto pair = session::testsupport::NewFakePair();
    (void)pair.peer->SetDeadline(std::nullopt);
    auto sig = SignalingOver(*pair.conn);
    auto device = std::async(std::launch::async, [&, version] {
      return RunDevice(outside_, *pair.peer, version, server->ctx.get());
    });
    // The STUN server may still be starting on the first pass; the dial
    // works from host and peer-reflexive candidates either way.
    const Options opts{.Version = version, .STUN = {"stun:203.0.113.1:3478"}};
    auto conn = InNetns(
        console_, [&] { return Dial(base::Context::Background(), *sig, *tls, opts, kBinding); });
    ASSERT_TRUE(conn) << "version " << version << ": " << conn.error().Message();
    // The device's own host address on the outside link (it holds .1 and .3).
    const std::string remote = (*conn)->RemoteAddr().address;
    EXPECT_TRUE(remote.starts_with("203.0.113.1:") || remote.starts_with("203.0.113.3:")) << remote;
    const std::string msg = "over the path, version " + std::to_string(version);
    ASSERT_TRUE((*conn)->Write(base::AsBytes(msg)));
    ASSERT_TRUE((*conn)->SetReadDeadline(base::MonoClock::now() + std::chrono::seconds(10)));
    uint8_t buf[128];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(base::AsString(base::ByteView(buf, *n)), msg);
    (void)(*conn)->Close();
    auto st = device.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
}

}  // namespace
}  // namespace quarrix::transport::icequic
