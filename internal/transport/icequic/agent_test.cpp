#include "internal/transport/icequic/agent.h"

#include <gtest/gtest.h>

#include <future>

namespace quarrix::transport::icequic {
namespace {

const Options kLoopback{.Version = 1, .IncludeLoopback = true};

std::unique_ptr<udpMux> LoopbackMux() {
  auto s = ListenPlainUDP({*base::ParseIP("127.0.0.1"), 0});
  EXPECT_TRUE(s);
  return std::make_unique<udpMux>(std::move(*s));
}

// Gathers and returns the candidates the handler saw before the empty call.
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

struct Side {
  std::unique_ptr<udpMux> mux = LoopbackMux();
  std::unique_ptr<iceAgent> agent;
  explicit Side(bool controlling, AgentTimings t = {}) {
    agent = std::make_unique<iceAgent>(iceAgent::Config{.controlling = controlling,
                                                        .host = {mux.get()},
                                                        .reflexive = mux.get(),
                                                        .opts = kLoopback,
                                                        .timings = t});
  }
};

TEST(Agent, ConnectsOverLoopbackAndCarriesDatagrams) {
  Side a(true), b(false);
  auto ca = Gather(*a.agent), cb = Gather(*b.agent);
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].type, CandidateType::kHost);
  EXPECT_EQ(ca[0].Endpoint(), a.mux->LocalAddr().String());
  ASSERT_TRUE(a.agent->AddRemoteCandidate(cb[0]));
  ASSERT_TRUE(b.agent->AddRemoteCandidate(ca[0]));

  std::vector<std::string> selected;
  a.agent->OnSelectedPair([&](const Candidate& l, const Candidate& r) {
    selected.push_back(l.Endpoint() + "/" + r.Endpoint());
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto accepted = std::async(std::launch::async, [&, ctx = ctx] {
    return b.agent->Accept(ctx, a.agent->LocalUfrag(), a.agent->LocalPassword());
  });
  auto ac = a.agent->Dial(ctx, b.agent->LocalUfrag(), b.agent->LocalPassword());
  ASSERT_TRUE(ac) << ac.error().Message();
  auto bc = accepted.get();
  ASSERT_TRUE(bc) << bc.error().Message();
  EXPECT_EQ(selected, (std::vector<std::string>{a.mux->LocalAddr().String() + "/" +
                                                b.mux->LocalAddr().String()}));
  EXPECT_EQ((*ac)->RemoteAddr(), b.mux->LocalAddr());

  // Non-STUN datagrams reach the pair's connection; STUN never does.
  ASSERT_TRUE((*ac)->Write(base::AsBytes("\x40quic-ish")));
  uint8_t buf[64];
  auto n = (*bc)->Read(buf, base::MonoClock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(base::AsString(base::ByteView(buf, *n)), "\x40quic-ish");
  auto late = (*bc)->Read(buf, base::MonoClock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));
  (*bc)->Close();
  EXPECT_TRUE(base::Is((*bc)->Read(buf, std::nullopt).error(), base::ErrClosed));
}

TEST(Agent, ChecksFailWithoutAnAnsweringPeer) {
  const AgentTimings fast{.check_interval = std::chrono::milliseconds(2),
                          .max_binding_requests = 36};
  struct Case {
    std::string name;
    bool wrong_password;
  } cases[] = {{"nobody answers", false}, {"wrong password", true}};
  for (const auto& c : cases) {
    Side a(true, fast), b(false, fast);
    auto cb = Gather(*b.agent);
    if (!c.wrong_password) b.mux->Close();
    ASSERT_TRUE(a.agent->AddRemoteCandidate(cb[0]));
    auto got = a.agent->Dial(base::Context::Background(), b.agent->LocalUfrag(),
                             c.wrong_password ? std::string(22, 'x') : b.agent->LocalPassword());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "all candidate pairs failed") << c.name;
  }
}

TEST(Agent, ContextEndsChecks) {
  Side a(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // No remote candidate yet: only the context can end the wait.
  auto got = a.agent->Dial(ctx, "abcd", std::string(22, 'p'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace quarrix::transport::icequic
