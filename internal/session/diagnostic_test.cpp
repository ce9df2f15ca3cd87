/*
 * Tests the client's hello exchange and the diagnostic query against scripted peers on a fake
 * connection pair. The peer runs on its own thread, answers one frame and ends, while the test
 * thread makes the client call and then inspects what the fake recorded, such as the deadlines
 * set. The hello tests cover step deadlines, refusals that must come before any frame is sent, and
 * the derivation of session identifiers. The diagnostic tests look at the challenge the agent
 * received and at how altered answers are treated.
 */
#include "internal/session/diagnostic.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/protocol/frame.h"
#include "internal/session/steps.h"
#include "internal/session/test_support.h"

namespace quarrix::session {
namespace {

using namespace testsupport;
using std::chrono::seconds;

class HelloTest : public ::testing::Test {
 protected:
  // The identities are made once for the whole suite and shared by its tests, which only read
  // them.
  static void SetUpTestSuite() {
    admin_ = new Identity(Make("console", "admin"));
    agent_ = new Identity(Make("device-1", "agent"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete agent_;
  }
  static Identity* admin_;
  static Identity* agent_;
};
Identity* HelloTest::admin_ = nullptr;
Identity* HelloTest::agent_ = nullptr;

// Answers one hello with a sound acknowledgement.
std::jthread AckOnce(base::Conn& peer) {
  // The thread holds the peer by reference, so the pair must be declared before the returned
  // jthread. Locals are destroyed in reverse order, which joins the thread while the peer still
  // exists.
  return std::jthread([&peer] {
    Hello hello;
    if (!protocol::Read(peer, hello)) return;
    base::IgnoreError(protocol::Write(peer, HelloAck{1, base::Bytes(32, 7)}));
  });
}

TEST_F(HelloTest, StepDeadlinesFollowAnEarlierContextDeadline) {
  // Two seconds is shorter than the step timeout, so both steps must take the context's deadline
  // unchanged.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(2));
  auto pair = NewFakePair();
  auto peer = AckOnce(*pair.peer);
  auto info = OpenClient(ctx, *pair.conn, "diagnostic", admin_->bundle, agent_->bundle);
  ASSERT_TRUE(info) << info.error().Message();

  // Handshake step, exchange step, then cleared.
  auto d = pair.conn->Deadlines();
  // Only a minimum is required, as the deadline may be cleared more than once; the last entry is
  // what counts.
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d[0], ctx.Deadline());
  EXPECT_EQ(d[1], ctx.Deadline());
  EXPECT_EQ(d.back(), std::nullopt);
}

TEST_F(HelloTest, StepDeadlineIsFifteenSecondsWithoutAContextDeadline) {
  auto pair = NewFakePair();
  auto peer = AckOnce(*pair.peer);
  // The deadline is computed at some moment between the two clock readings, so it must lie between
  // before plus the timeout and after plus the timeout. This bounds it without knowing the exact
  // moment.
  const auto before = base::MonoClock::now();
  auto info =
      OpenClient(base::Context::Background(), *pair.conn, "file", admin_->bundle, agent_->bundle);
  const auto after = base::MonoClock::now();
  ASSERT_TRUE(info) << info.error().Message();
  auto d = pair.conn->Deadlines();
  ASSERT_GE(d.size(), 2u);
  // With no context deadline the exchange step must still have one; this also guards the
  // dereferences below.
  ASSERT_TRUE(d[1]);
  EXPECT_GE(*d[1], before + kStepTimeout);
  EXPECT_LE(*d[1], after + kStepTimeout);
}

TEST_F(HelloTest, RefusedBeforeAnyFrame) {
  struct Case {
    std::string stream_type;
    std::optional<base::Error> handshake_error;
    std::string want;
  };
  const base::Error boom("boom");
  // The first three cases differ from a valid type by a capital, by being empty and by a trailing
  // space, so matching must be exact. The last has a valid type, which lets the call get as far as
  // the failing handshake.
  const Case cases[] = {
      {"Diagnostic", std::nullopt, "unsupported stream type"},
      {"", std::nullopt, "unsupported stream type"},
      {"shell ", std::nullopt, "unsupported stream type"},
      {"shell", boom, "secure channel handshake: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_type);
    auto pair = NewFakePair();
    pair.conn->handshake_error = c.handshake_error;
    auto info = OpenClient(base::Context::Background(), *pair.conn, c.stream_type, admin_->bundle,
                           agent_->bundle);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), c.want);
    if (c.handshake_error) {
      // The added prefix must not hide the cause: callers can still match the original error.
      EXPECT_TRUE(base::Is(info.error(), boom));
    }
    // Closing turns the peer's read into an end of stream. Had any byte of a hello been written,
    // the read would return it instead.
    ASSERT_TRUE(pair.conn->Close());
    uint8_t b;
    auto n = pair.peer->Read(base::MutableByteView(&b, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  }
}

TEST_F(HelloTest, ScopeSeparatesIdentifiers) {
  Hello hello = newHello("shell", admin_->bundle, agent_->bundle).value();
  // The nonce and the hello stay fixed across all calls, so a different identifier can only come
  // from the scope.
  const base::Bytes nonce(32, 9);
  auto id = [&](std::optional<std::string> scope) {
    auto pair = NewFakePair();
    pair.conn->scope = scope;
    auto info = deriveInfo(*pair.conn, 1, nonce, hello);
    EXPECT_TRUE(info) << info.error().Message();
    // Only the session fields are filled.
    Info want;
    // The identifier is copied from the result because it cannot be predicted here; its form is
    // checked separately below. Comparing the whole struct shows that the other fields keep their
    // defaults.
    want.SessionID = info->SessionID;
    want.Curve = "X25519MLKEM768";
    want.Profile = std::string(kSessionProfile);
    want.StreamType = "shell";
    EXPECT_EQ(*info, want);
    // 32 hex digits are the 16 bytes that dualProofMessage later insists on.
    EXPECT_EQ(info->SessionID.size(), 32u);
    EXPECT_EQ(info->SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
    return info->SessionID;
  };
  const std::string none = id(std::nullopt);
  const std::string one = id("parent/1");
  const std::string three = id("parent/3");
  EXPECT_NE(none, one);
  EXPECT_NE(one, three);
  EXPECT_NE(none, id(""));  // an empty scope is still a scope
  // The same scope on a new pair gives the same identifier, so the differences above are not just
  // random.
  EXPECT_EQ(one, id("parent/1"));
}

// Diagnostic query against a scripted agent over a pipe.

using Answer = std::function<DiagnosticResponse(const DiagnosticRequest&)>;

struct Queried {
  base::Bytes challenge;  // what the agent received
};

std::jthread AnswerOnce(base::Conn& peer, Answer answer, Queried& seen) {
  // The answer function is copied into the thread, but peer and seen are references and must
  // outlive it.
  return std::jthread([&peer, answer, &seen] {
    DiagnosticRequest req;
    if (!protocol::Read(peer, req)) return;
    seen.challenge = req.Challenge;
    base::IgnoreError(protocol::Write(peer, answer(req)));
  });
}

DiagnosticResponse Echo(const DiagnosticRequest& r) { return {r.Challenge, 1700000000, {}, {}}; }

TEST(DiagnosticTest, MarkersOpenTheChallenge) {
  struct Case {
    std::string name;
    std::function<base::Status(base::Conn&)> query;
    std::string_view marker;
  };
  const Case cases[] = {
      {"capabilities",
       [](base::Conn& c) -> base::Status {
         TRY(DiagnosticCapabilities(c));
         return base::Ok();
       },
       kMultiplexMarker},
      {"transport",
       [](base::Conn& c) -> base::Status {
         TRY(DiagnosticTransport(c));
         return base::Ok();
       },
       kPathMarker},
      {"stream client", RunDiagnosticStreamClient, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each query runs twice so that the unmarked parts of two challenges can be compared.
    base::Bytes rest[2];
    for (auto& r : rest) {
      auto pair = NewFakePair();
      Queried seen;
      {
        // Leaving this block joins the agent's thread, so seen.challenge is completely written
        // before it is read below. No lock is needed for that reason.
        auto peer = AnswerOnce(*pair.peer, Echo, seen);
        ASSERT_TRUE(c.query(*pair.conn));
      }
      ASSERT_EQ(seen.challenge.size(), 32u);
      const base::ByteView head = base::ByteView(seen.challenge).first(c.marker.size());
      EXPECT_EQ(base::AsString(head), c.marker);
      r.assign(seen.challenge.begin() + static_cast<ptrdiff_t>(c.marker.size()),
               seen.challenge.end());
      // With an empty marker the comparison above passes for any challenge, so this looks for the
      // eight bytes "Quarrix " that both markers begin with.
      if (c.marker.empty()) {
        EXPECT_FALSE(base::AsString(seen.challenge).starts_with(kMultiplexMarker.substr(0, 8)));
      }
    }
    EXPECT_NE(rest[0], rest[1]);  // the rest is random
  }
}

TEST(DiagnosticTest, Answers) {
  // The query passes an offer through as it came: it checks the challenge, not the address or the
  // expiry time.
  DirectOffer offer{"127.0.0.1:9000", "agent-i", "admin-i", 1700000060, std::string(32, 'a')};
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> want_error;
    std::vector<std::string> want_caps;
    bool want_offer = false;
  };
  // The two altered echoes probe both sides of the comparison. Flipping a bit in byte 31, the last
  // one, shows that it reaches the end, and dropping that byte shows that a matching prefix is not
  // enough.
  const Case cases[] = {
      {"bare echo", Echo, std::nullopt, {}, false},
      {"labels and offer",
       [&](const DiagnosticRequest& r) {
         return DiagnosticResponse{r.Challenge, 5, {"x/v1", "y/v2"}, offer};
       },
       std::nullopt,
       {"x/v1", "y/v2"},
       true},
      {"one byte changed",
       [](const DiagnosticRequest& r) {
         DiagnosticResponse d = Echo(r);
         d.Challenge[31] ^= 0x80;
         return d;
       },
       "diagnostic response challenge mismatch",
       {}},
      {"first 31 bytes",
       [](const DiagnosticRequest& r) {
         DiagnosticResponse d = Echo(r);
         d.Challenge.pop_back();
         return d;
       },
       "diagnostic response challenge mismatch",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = NewFakePair();
    Queried seen;
    auto peer = AnswerOnce(*pair.peer, c.answer, seen);
    auto resp = DiagnosticTransport(*pair.conn);
    if (c.want_error) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), *c.want_error);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Capabilities, c.want_caps);
    EXPECT_EQ(resp->Direct.has_value(), c.want_offer);
    if (c.want_offer) {
      EXPECT_EQ(*resp->Direct, offer);
    }
  }
}

}  // namespace
}  // namespace quarrix::session
