/*
 * Tests the dual-identity proof from the inside out: the checks made while building the message,
 * the checks on a received frame, the full proof step and the refusal error of the outermost call.
 * The first two call the internal functions directly, with a sound input spoiled in one place per
 * case. The proof step runs against a peer thread that hangs up midway. The error test makes the
 * handshake fail and follows that cause through wrapping and recovery.
 */
#include "internal/session/dual_identity.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/protocol/frame.h"
#include "internal/session/diagnostic.h"
#include "internal/session/steps.h"
#include "internal/session/test_support.h"

namespace quarrix::session {
namespace {

using namespace testsupport;

class DualIdentityTest : public ::testing::Test {
 protected:
  // Both identities are shared by the suite and only read, so one test cannot affect another
  // through them.
  static void SetUpTestSuite() {
    admin_ = new Identity(Make("console", "admin"));
    agent_ = new Identity(Make("device-1", "agent"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete agent_;
  }
  // This baseline passes each check in dualProofMessage: its 32 hex digits make 16 bytes, and the
  // curve, profile and stream type are accepted values. Tests spoil one field of a copy.
  static Info SoundInfo() {
    Info info;
    info.SessionID = "00112233445566778899aabbccddeeff";
    info.Curve = "X25519MLKEM768";
    info.Profile = std::string(kSessionProfile);
    info.StreamType = "shell";
    return info;
  }
  static Identity* admin_;
  static Identity* agent_;
};
Identity* DualIdentityTest::admin_ = nullptr;
Identity* DualIdentityTest::agent_ = nullptr;

TEST_F(DualIdentityTest, MessageChecksComeFirst) {
  struct Case {
    std::string name;
    std::function<void(Info&)> bend;
    bool swap_roles = false;
    std::string want;
  };
  const std::string profile = "privileged session does not meet the dual-identity profile";
  // Expected texts tell which check fired. Dropping one digit leaves 31, which is not a whole
  // number of bytes; adding "00" gives 17 bytes; and 'g' is no hex digit. "Shell" fails on its
  // capital alone.
  const Case cases[] = {
      {"classical curve", [](Info& i) { i.Curve = "X25519"; }, false, profile},
      {"other profile", [](Info& i) { i.Profile += "x"; }, false, profile},
      {"unknown stream", [](Info& i) { i.StreamType = "Shell"; }, false, profile},
      {"short id", [](Info& i) { i.SessionID.pop_back(); }, false,
       "invalid privileged session identifier"},
      {"long id", [](Info& i) { i.SessionID += "00"; }, false,
       "invalid privileged session identifier"},
      {"not hex", [](Info& i) { i.SessionID[0] = 'g'; }, false,
       "invalid privileged session identifier"},
      {"roles swapped", [](Info&) {}, true, "invalid session identity roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = SoundInfo();
    c.bend(info);
    auto pair = NewFakePair();
    // Swapping the bundles leaves the Info sound, so the call gets past the profile and identifier
    // checks to the role check.
    const identity::Bundle& local = c.swap_roles ? agent_->bundle : admin_->bundle;
    const identity::Bundle& peer = c.swap_roles ? admin_->bundle : agent_->bundle;
    auto msg = dualProofMessage(*pair.conn, info, local, peer);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), c.want);
  }
  auto pair = NewFakePair();
  // The unspoiled input succeeds, which shows that the failures above come from the changes and
  // not from the setup.
  EXPECT_TRUE(dualProofMessage(*pair.conn, SoundInfo(), admin_->bundle, agent_->bundle));
}

TEST_F(DualIdentityTest, FrameChecks) {
  auto pair = NewFakePair();
  const base::Bytes msg =
      dualProofMessage(*pair.conn, SoundInfo(), admin_->bundle, agent_->bundle).value();
  // The agent signs the message built from the admin's side, since both ends must cover the same
  // bytes.
  identity::ProofSet good =
      identity::SignProof(agent_->bundle, agent_->secrets, identity::kContextSessionAgent, msg)
          .value();
  const std::string mismatch = "session dual-identity proof profile or role mismatch";
  struct Case {
    std::string name;
    dualProofFrame frame;
    std::string want;  // empty: accepted
  };
  const std::string profile(kSessionProfile);
  // Three cases carry a good proof with a matching role, and two of them are still refused,
  // because a sound signature does not make up for a wrong version or profile. The empty proof has
  // a correct header, so it gets as far as the signature check and fails there with the other
  // text.
  const Case cases[] = {
      {"sound", {1, profile, "agent", good}, ""},
      // Refused on the role alone: the proof is never looked at.
      {"admin role", {1, profile, "admin", identity::ProofSet{}}, mismatch},
      {"version 2", {2, profile, "agent", good}, mismatch},
      {"other profile", {1, "quarrix-v1", "agent", good}, mismatch},
      {"empty proof",
       {1, profile, "agent", identity::ProofSet{}},
       "invalid agent session dual-identity proof: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st =
        verifyDualProofFrame("agent", identity::kContextSessionAgent, msg, agent_->bundle, c.frame);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, because the rest of the text comes from the identity code. The
      // frame mismatch has no such tail and matches in full.
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    }
  }
}

TEST_F(DualIdentityTest, ProofStepClearsItsDeadlineOnFailure) {
  auto pair = NewFakePair();
  // The agent reads the admin's frame and hangs up.
  std::jthread peer([&] {
    // Taking the admin's frame first lets the client's write finish, so the failure falls on its
    // read and shows up as an end of stream.
    dualProofFrame f;
    base::IgnoreError(protocol::Read(*pair.peer, f));
    base::IgnoreError(pair.peer->Close());
  });
  auto st = ProveClient(base::Context::Background(), *pair.conn, SoundInfo(), admin_->bundle,
                        admin_->secrets, agent_->bundle);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrEOF)) << st.error().Message();
  // The first entry is the deadline set on entry and the last is the clearing done by the guard.
  // Left in place, a deadline would later break other use of the same connection.
  auto d = pair.conn->Deadlines();
  ASSERT_GE(d.size(), 2u);
  EXPECT_TRUE(d.front().has_value());
  EXPECT_EQ(d.back(), std::nullopt);
}

TEST_F(DualIdentityTest, RefusalWrapsItsCause) {
  auto pair = NewFakePair();
  // The failure is planted in the handshake, before any frame is sent, so this test needs no peer
  // thread.
  pair.conn->handshake_error = base::ErrDeadlineExceeded;
  auto info = OpenAuthenticatedClient(base::Context::Background(), *pair.conn, "diagnostic",
                                      admin_->bundle, admin_->secrets, agent_->bundle);
  ASSERT_FALSE(info);
  const base::Error& err = info.error();
  EXPECT_EQ(err.Message(),
            "required dual-identity session was not accepted: secure channel handshake: i/o "
            "timeout");
  // One error must match in two ways: by the tag for callers that ask whether the session was
  // refused, and by the wrapped cause for those that ask why.
  EXPECT_TRUE(base::Is(err, ErrDualIdentityRequired));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));

  auto cause = UnacceptedHandshakeCause(err);
  ASSERT_TRUE(cause);
  // The recovered cause has its own text back, without the refusal's prefix.
  EXPECT_EQ(cause->Message(), "secure channel handshake: i/o timeout");
  // Only the refusal itself is looked through, not an error that wraps it.
  EXPECT_FALSE(
      UnacceptedHandshakeCause(base::Wrap(err, "logical dual-identity session failed closed")));
  EXPECT_FALSE(UnacceptedHandshakeCause(base::ErrDeadlineExceeded));
  // The bare sentinel has the right identity but no detail, so there is no cause to return.
  EXPECT_FALSE(UnacceptedHandshakeCause(ErrDualIdentityRequired));
  // The same text and tag made elsewhere is not a refusal: identity decides, not text.
  EXPECT_FALSE(UnacceptedHandshakeCause(
      base::Wrap(cause.value(), ErrDualIdentityRequired.Message()).Tagged(ErrDualIdentityRequired)));
}

TEST(RequiresDualIdentityProofTest, ExactStreamTypes) {
  for (std::string_view t : kStreamTypes) EXPECT_TRUE(RequiresDualIdentityProof(t)) << t;
  // Near misses are rejected: a capital, an empty name, a trailing newline and an underscore form
  // are not folded or trimmed into a known type.
  for (std::string_view t : {"Diagnostic", "", "diagnostic\n", "tcp_forward"}) {
    EXPECT_FALSE(RequiresDualIdentityProof(t)) << t;
  }
}

}  // namespace
}  // namespace quarrix::session
