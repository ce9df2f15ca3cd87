/*
 * Runs complete peers over the test's loopback seams. Two peers with one binding and opposite
 * roles swap offers and connect at the same time, a single peer is fed selected-pair reports by
 * hand, and unusable remote offers are passed to connect to see which error comes back. The path
 * context is what shows both closing and a pair change.
 */
#include "internal/transport/icequic/peer.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/transport/icequic/test_support.h"

namespace quarrix::transport::icequic {
namespace {

using testsupport::LoopbackSeams;

const Binding kBinding{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                       "00112233445566778899aabbccddeeff"};
const Options kPeerLoopback{.Version = 1, .IncludeLoopback = true};

base::Result<std::unique_ptr<peer>> Make(std::string_view role, Options opts = kPeerLoopback) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // The null socket set makes each peer open its own, so two peers in one test share no socket.
  return peer::newPeerWithSockets(ctx, kBinding, nullptr, opts, role, LoopbackSeams());
}

TEST(Peer, OffersAndConnectsBothWays) {
  auto admin = Make(kRoleAdmin);
  ASSERT_TRUE(admin) << admin.error().Message();
  auto agent = Make(kRoleAgent);
  ASSERT_TRUE(agent) << agent.error().Message();
  const Offer& o = (*admin)->offer();
  EXPECT_EQ(o.Version, 1);
  EXPECT_EQ(o.Role, "admin");
  EXPECT_EQ(o.Candidates.size(), 1u);
  EXPECT_EQ(o.Generation.size(), 32u);
  EXPECT_NE(o.Generation, (*agent)->offer().Generation);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  // Both sides have to run their checks at once, so one connect gets its own thread. Without
  // std::launch::async the task could be deferred until accepted.get(), which is reached only
  // after the other connect has returned.
  auto accepted =
      std::async(std::launch::async, [&, ctx = ctx] { return (*agent)->connect(ctx, o); });
  auto conn = (*admin)->connect(ctx, (*agent)->offer());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(accepted.get());
  // Selecting the first pair while connecting must leave the path open; only the Close that
  // follows ends it.
  EXPECT_FALSE((*admin)->path().Done());
  (*admin)->Close();
  EXPECT_TRUE((*admin)->path().Done());
}

TEST(Peer, PairChangeEndsThePath) {
  auto p = Make(kRoleAdmin);
  ASSERT_TRUE(p);
  Candidate a = *ParseCandidate("1 1 udp 1 127.0.0.1 8501 typ host");
  Candidate b = *ParseCandidate("2 1 udp 1 127.0.0.1 9000 typ host");
  Candidate c = *ParseCandidate("3 1 udp 1 127.0.0.1 9001 typ host");
  (*p)->onSelectedPair(a, b);
  EXPECT_FALSE((*p)->path().Done());
  (*p)->onSelectedPair(a, b);
  // A repeated report of the same pair is not a change. The next one keeps the local side and
  // moves only the remote port, 9000 to 9001, and that is enough to end the path.
  EXPECT_FALSE((*p)->path().Done());
  (*p)->onSelectedPair(a, c);
  EXPECT_TRUE((*p)->path().Done());
}

TEST(Peer, RemoteCandidateAdmission) {
  auto p = Make(kRoleAdmin, {.Version = 1});  // loopback not included: no local address
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrUDPUnavailable));
  EXPECT_EQ(
      p.error().Message(),
      "ICE UDP path unavailable: initialize interface sockets: no admissible local ICE interface");

  auto admin = Make(kRoleAdmin);
  ASSERT_TRUE(admin);
  auto agent = Make(kRoleAgent);
  ASSERT_TRUE(agent);
  struct Case {
    std::string name, candidate;
  } cases[] = {
      {"private off link", "1 1 udp 2130706431 172.31.254.77 9000 typ host"},
      {"benchmark range", "1 1 udp 2130706431 198.18.0.1 9000 typ host"},
  };
  for (const auto& c : cases) {
    Offer o = (*agent)->offer();
    o.Candidates = {c.candidate};
    // This context has no deadline, so the refusal must come without waiting on the network; the
    // context would not cut a wait short.
    auto got = (*admin)->connect(base::Context::Background(), o);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrUDPUnavailable)) << c.name;
    EXPECT_EQ(got.error().Message(),
              "ICE UDP path unavailable: no admissible on-link/private or public candidate");
  }
  // An offer failing its own check is returned as it is, not as a missing path.
  Offer bad = (*agent)->offer();
  // The agent's offer now claims the role of the peer that receives it.
  bad.Role = "admin";
  auto got = (*admin)->connect(base::Context::Background(), bad);
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrUDPUnavailable));
}

}  // namespace
}  // namespace quarrix::transport::icequic
