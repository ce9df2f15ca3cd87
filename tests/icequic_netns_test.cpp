// The peer-to-peer path's sockets, STUN and checks inside network namespaces
// this test makes: a console behind a masquerading router, a real STUN
// server and a device on the outside link. Nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/transport/icequic/agent.h"
#include "internal/transport/icequic/sockets.h"
#include "testing/netns.h"

namespace quarrix::transport::icequic {
namespace {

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

}  // namespace
}  // namespace quarrix::transport::icequic
