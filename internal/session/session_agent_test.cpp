// The console's side against the test agent, end to end on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "internal/base/encoding.h"
#include "internal/securechannel/tls.h"
#include "internal/session/connection.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/session/test_support.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"

namespace quarrix::session {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using testing::Agent;
using testing::AgentBadProof;
using testing::AgentFaults;
using testing::AgentOptions;
using testing::AgentStep;

// Shares one admin and one agent identity across the suite, while every test builds its own agent
// and connections. The static helpers play the admin: they hold its secrets and know just the
// agent's bundle.
class SessionAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generated once for the suite and only read by the tests, so that each test needn't make new
    // keys. TearDownTestSuite frees both.
    admin_ = new Identity(Make("console", "admin"));
    agent_ = new Identity(Make("device-1", "agent"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete agent_;
  }

  static AgentOptions Options() {
    AgentOptions opts;
    opts.identity = agent_->bundle;
    // The options are moved into an Agent, so they get a clone and the suite's own secrets remain
    // for the next test.
    opts.secrets = agent_->secrets.Clone();
    opts.admin = admin_->bundle;
    return opts;
  }

  static base::Context Bounded() {
    return base::WithTimeout(base::Context::Background(), kWait).first;
  }

  // The pinned TLS client over carrier; its handshake runs in the open.
  static std::shared_ptr<TLSConnection> Secure(std::unique_ptr<base::Conn> carrier) {
    // Argument order sets the roles: the admin's bundle and secrets are the local end, the agent's
    // bundle is the peer to expect.
    auto cfg = securechannel::ClientConfig(admin_->bundle, admin_->secrets, agent_->bundle);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return std::make_shared<TLSConnection>(std::move(carrier), *cfg);
  }
  static std::shared_ptr<TLSConnection> Dial(const std::string& addr) {
    return Secure(base::DialTCP(Bounded(), addr).value());
  }
  // The default context is built anew at each call, so every Open has its own ten seconds rather
  // than sharing one budget across a test.
  static base::Result<Info> Open(Connection& c, std::string_view type,
                                 const base::Context& ctx = Bounded()) {
    return OpenAuthenticatedClient(ctx, c, type, admin_->bundle, admin_->secrets, agent_->bundle);
  }

  static Identity* admin_;
  static Identity* agent_;
};
Identity* SessionAgentTest::admin_ = nullptr;
Identity* SessionAgentTest::agent_ = nullptr;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Close ends a handshake that waits on a silent peer, at once, and closes
// the carrier beneath.
TEST_F(SessionAgentTest, CloseEndsAPendingHandshake) {
  // The second end stays a raw pipe with no TLS behind it, so the client's handshake never gets an
  // answer.
  auto p = base::Pipe().value();
  std::shared_ptr<TLSConnection> conn = Secure(std::move(p.first));
  // The handshake blocks, so it needs its own thread. The background context has no deadline,
  // which leaves Close as the thing that must end it.
  auto handshake = std::async(std::launch::async,
                              [&] { return conn->HandshakeContext(base::Context::Background()); });
  // The hello reaching the peer shows the handshake is waiting for an answer.
  uint8_t b;
  // One byte is enough as a signal; the remainder of the client's first message is drained further
  // down.
  EXPECT_TRUE(base::ReadFull(*p.second, base::MutableByteView(&b, 1)));
  EXPECT_TRUE(conn->Close());
  const bool prompt = handshake.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the handshake outlived Close";
  // If Close failed to wake the handshake, closing the peer's end gives it another reason to stop,
  // so that get() below doesn't hang the test.
  if (!prompt) (void)p.second->Close();
  EXPECT_FALSE(handshake.get());
  uint8_t rest[4096];
  // Bytes sent before Close may still be in the pipe. The loop discards them until a read fails,
  // and that failure must be end of file, which shows the carrier itself was closed.
  base::Result<size_t> n = 0;
  while ((n = p.second->Read(rest)) && *n > 0) {
  }
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  EXPECT_FALSE(conn->Read(rest).has_value());
}

TEST_F(SessionAgentTest, AuthenticatesOverTCPAndPipe) {
  // Both carriers must give the same result, since the session depends on a byte stream and not on
  // its kind.
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "tcp");
    AgentOptions opts = Options();
    opts.offer_direct = true;
    Agent agent(std::move(opts));
    // Port 0 lets the system pick a free port, and the returned address holds the real one. The
    // pipe case listens too, because the diagnostic response below must offer this address in
    // either case.
    const std::string direct = agent.ListenDirect("127.0.0.1:0").value();

    std::shared_ptr<TLSConnection> conn;
    if (pipe) {
      auto p = base::Pipe().value();
      agent.Serve(std::move(p.second));
      conn = Secure(std::move(p.first));
    } else {
      conn = Dial(direct);
    }
    auto info = Open(*conn, "diagnostic");
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Curve, "X25519MLKEM768");
    EXPECT_EQ(info->Profile, kSessionProfile);
    EXPECT_EQ(info->StreamType, "diagnostic");
    EXPECT_EQ(info->SessionID.size(), 32u);
    // The handshake fills four fields; the path fields stay empty until a caller sets them.
    EXPECT_TRUE(info->PathState.empty() && info->Transport.empty() && info->PathReason.empty() &&
                info->PathGeneration.empty() && info->ParentSessionID.empty());

    // The agent derived the same identifier on its own.
    ASSERT_TRUE(agent.WaitSessions(1, kWait));
    // The agent is new in each round and has served one connection, so index 0 is this session.
    EXPECT_EQ(agent.Sessions()[0].session_id, info->SessionID);
    // A connection that isn't a logical stream has no scope, so deriveInfo adds nothing for it to
    // the hash.
    EXPECT_EQ(agent.Sessions()[0].scope, std::nullopt);

    // Runs on the connection just opened, so it also shows that the stream is still in step after
    // the proofs.
    auto resp = DiagnosticTransport(*conn);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_TRUE(Contains(resp->Capabilities, kCapabilityMultiplex));
    ASSERT_TRUE(resp->Direct);
    EXPECT_EQ(resp->Direct->Address, direct);
    // Bound to both ends and still valid (the direct carrier checks the rest).
    EXPECT_EQ(resp->Direct->AgentInstance, agent_->bundle.DeviceInstanceID);
    EXPECT_EQ(resp->Direct->AdminInstance, admin_->bundle.DeviceInstanceID);
    EXPECT_GT(resp->Direct->ExpiresUnix, base::UnixSeconds(base::WallClock::now()));
    base::IgnoreError(conn->Close());
  }
}

TEST_F(SessionAgentTest, LogicalStreamsOverOneParent) {
  AgentOptions opts = Options();
  // An echo: whatever arrives is written back, up to 64 bytes at a time, until a read or write
  // fails.
  opts.handlers["shell"] = [](const testing::AgentSession&, base::Conn& c) {
    base::Bytes buf(64);
    for (;;) {
      auto n = c.Read(buf);
      if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
    }
  };
  Agent agent(std::move(opts));
  std::shared_ptr<TLSConnection> parent = Dial(agent.ListenDirect("127.0.0.1:0").value());
  // The parent must be authenticated first: its identifier becomes part of each logical stream's
  // scope, and its curve is what the streams report.
  const Info pinfo = Open(*parent, "diagnostic").value();
  auto caps = DiagnosticCapabilities(*parent);
  ASSERT_TRUE(caps) << caps.error().Message();
  // The multiplexer may start only when the agent has announced the capability; otherwise the two
  // ends would disagree about the bytes that follow.
  ASSERT_TRUE(Contains(*caps, kCapabilityMultiplex));

  auto mux = yamux::Session::ClientSharing(parent, MultiplexAdminConfig()).value();
  // Each call opens the next stream of the multiplexer, so the order of calls decides the stream
  // numbers checked below.
  auto logical = [&] { return LogicalConnection(mux->Open(Bounded()).value(), parent, pinfo); };

  auto shell = logical();
  auto diag = logical();
  // A scope is the parent's identifier, a slash and the stream number. A yamux client uses odd
  // numbers, so the first two streams are 1 and 3.
  EXPECT_EQ(shell->SessionScope(), pinfo.SessionID + "/1");
  EXPECT_EQ(diag->SessionScope(), pinfo.SessionID + "/3");
  const Info shell_info = Open(*shell, "shell").value();
  const Info diag_info = Open(*diag, "diagnostic").value();
  // The streams share the parent's TLS exporter, but their hellos, nonces and scopes differ, so
  // each gets an identifier of its own.
  EXPECT_NE(shell_info.SessionID, diag_info.SessionID);
  EXPECT_NE(shell_info.SessionID, pinfo.SessionID);
  EXPECT_EQ(shell_info.Curve, pinfo.Curve);
  EXPECT_EQ(diag_info.Curve, pinfo.Curve);

  // Three sessions: the parent and the two logical streams.
  ASSERT_TRUE(agent.WaitSessions(3, kWait));
  for (const auto& s : agent.Sessions()) {
    // Matched by scope because the order in which the agent records the two streams isn't relied
    // on. The parent's record has no scope and matches neither test.
    if (s.scope == shell->SessionScope()) {
      EXPECT_EQ(s.session_id, shell_info.SessionID);
    }
    if (s.scope == diag->SessionScope()) {
      EXPECT_EQ(s.session_id, diag_info.SessionID);
    }
  }

  ASSERT_TRUE(base::WriteAll(*shell, base::AsBytes("ping")));
  base::Bytes back(4);
  ASSERT_TRUE(base::ReadFull(*shell, back));
  EXPECT_EQ(base::AsString(back), "ping");
  EXPECT_TRUE(RunDiagnosticStreamClient(*diag));

  // A refused logical stream and a closed one leave the parent usable.
  ASSERT_TRUE(shell->Close());
  AgentFaults bad;
  bad.logical_only = true;
  // The agent now labels its proof with the admin's role, which makes the admin refuse the next
  // session at the proof frame.
  bad.proof_role = "admin";
  agent.SetFaults(bad);
  auto refused = logical();
  auto err = Open(*refused, "file");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "required dual-identity session was not accepted: session dual-identity proof "
            "profile or role mismatch");
  base::IgnoreError(refused->Close());

  // Clears the faults on the running agent, so the next stream succeeds over the same parent and
  // multiplexer.
  agent.SetFaults({});
  auto again = logical();
  auto again_info = Open(*again, "shell");
  ASSERT_TRUE(again_info) << again_info.error().Message();
  // The refused stream used up number 5, so this one, the fourth opened, is 7.
  EXPECT_EQ(again->SessionScope(), pinfo.SessionID + "/7");
  base::IgnoreError(mux->Close());
}

// Walks through ways an agent can spoil the opening and checks the exact error the admin reports.
// Each case alters the agent's faults, its TLS options or the requested stream type, and the last
// case is a control that must succeed.
TEST_F(SessionAgentTest, HandshakeRefusals) {
  // The stall cases' whole opening, TLS included: long enough for a slow
  // machine's handshake, so only the stall can end it.
  constexpr base::Duration kStallWait = std::chrono::seconds(2);
  const std::string refused = "required dual-identity session was not accepted: ";
  struct Case {
    std::string name;
    std::function<void(AgentFaults&)> fault;
    // Null for cases that leave the agent's TLS options alone.
    std::function<void(AgentOptions&)> tls = nullptr;
    std::string stream_type = "diagnostic";
    std::string want;  // the whole message, or its start when it ends in ": "
    // When set, this error must also be found in the returned error's chain, since the message
    // alone may not identify the cause.
    std::optional<base::Error> want_is = std::nullopt;
    // Shorter than the 15-second step limit, so stepDeadline picks the context's deadline: a stall
    // case ends after 2 seconds, not 15.
    base::Duration timeout = kWait;
  };
  // A wrong nonce length and a wrong version meet the same check in OpenClient, so they share one
  // message. An extra key fails earlier, while the frame is being decoded.
  const std::string ack = refused + "invalid session hello acknowledgement";
  // Version, profile and role of the proof frame share one message too.
  const std::string frame = refused + "session dual-identity proof profile or role mismatch";
  const Case cases[] = {
      {"nonce of 31 bytes", [](AgentFaults& f) { f.ack_nonce_size = 31; }, nullptr, "file", ack},
      {"nonce of 33 bytes", [](AgentFaults& f) { f.ack_nonce_size = 33; }, nullptr, "file", ack},
      {"ack version 2", [](AgentFaults& f) { f.ack_version = 2; }, nullptr, "file", ack},
      {"ack with key 3", [](AgentFaults& f) { f.ack_extra_key = true; }, nullptr, "file",
       refused + "decode strict CBOR: unknown record key 3"},
      {"proof role admin", [](AgentFaults& f) { f.proof_role = "admin"; }, nullptr, "shell", frame},
      {"proof profile", [](AgentFaults& f) { f.proof_profile = "quarrix-v1"; }, nullptr, "shell",
       frame},
      {"proof version 2", [](AgentFaults& f) { f.proof_version = 2; }, nullptr, "shell", frame},
      {"proof under the admin's label",
       [](AgentFaults& f) { f.bad_proof = AgentBadProof::kWrongContext; }, nullptr, "shell",
       refused + "invalid agent session dual-identity proof: proof does not satisfy dual-required "
                 "policy"},
      {"proof for another session",
       [](AgentFaults& f) { f.bad_proof = AgentBadProof::kOtherSession; }, nullptr, "shell",
       refused + "invalid agent session dual-identity proof: invalid Ed25519 proof"},
      // The hello may meet the closed connection on its way out, or the
      // acknowledgement's read may: either frame error is returned.
      {"closed after TLS", [](AgentFaults& f) { f.close_at = AgentStep::kAfterTLS; }, nullptr,
       "diagnostic", refused},
      {"closed after hello", [](AgentFaults& f) { f.close_at = AgentStep::kAfterHello; }, nullptr,
       "diagnostic", refused, base::ErrEOF},
      {"closed after admin proof", [](AgentFaults& f) { f.close_at = AgentStep::kAfterAdminProof; },
       nullptr, "diagnostic", refused, base::ErrEOF},
      {"stall after hello", [](AgentFaults& f) { f.stall_at = AgentStep::kAfterHello; }, nullptr,
       "diagnostic", refused, base::ErrDeadlineExceeded, kStallWait},
      {"stall after admin proof", [](AgentFaults& f) { f.stall_at = AgentStep::kAfterAdminProof; },
       nullptr, "diagnostic", refused, base::ErrDeadlineExceeded, kStallWait},
      {"no application protocol", [](AgentFaults&) {},
       [](AgentOptions& o) { o.tls_alpn = std::nullopt; }, "diagnostic",
       refused + "secure channel handshake: connection does not meet required profile "
                 "quarrix-v1-x25519mlkem768-ed25519"},
      {"classical key exchange", [](AgentFaults&) {},
       [](AgentOptions& o) { o.tls_groups = {"X25519"}; }, "diagnostic",
       refused + "secure channel handshake: "},
      {"stream type in capitals", [](AgentFaults&) {}, nullptr, "Diagnostic",
       refused + "unsupported stream type"},
      // The agent may repeat the admin's nonce.
      {"echoed nonce", [](AgentFaults& f) { f.ack_echo_nonce = true; }, nullptr, "shell", ""},
  };
  // A new agent and a new connection for each case keep one fault from affecting the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions opts = Options();
    // Faults and TLS changes must be in place before the options are moved into the agent.
    c.fault(opts.faults);
    if (c.tls) c.tls(opts);
    Agent agent(std::move(opts));
    auto conn = Dial(agent.ListenDirect("127.0.0.1:0").value());
    auto ctx = base::WithTimeout(base::Context::Background(), c.timeout).first;
    auto info = Open(*conn, c.stream_type, ctx);
    // Closed before the checks, so a failing assertion that leaves the test early doesn't leave
    // the connection open.
    base::IgnoreError(conn->Close());
    // An empty want marks a case that must succeed.
    if (c.want.empty()) {
      EXPECT_TRUE(info) << info.error().Message();
      continue;
    }
    ASSERT_FALSE(info);
    const base::Error& err = info.error();
    // The trailing colon asks for a prefix match, used where the text of the wrapped error isn't
    // fixed by the table.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    if (c.want_is) {
      EXPECT_TRUE(base::Is(err, *c.want_is)) << err.Message();
    }
    // Applies to each refusal, including those raised on the admin's side before any hello is
    // sent, such as the unsupported stream type.
    EXPECT_TRUE(base::Is(err, ErrDualIdentityRequired));
    EXPECT_TRUE(UnacceptedHandshakeCause(err));
  }
}

}  // namespace
}  // namespace quarrix::session
