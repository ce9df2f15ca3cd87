// The reuse pool end to end: a console with reuse on reaches the test device
// through the test relay, then moves to the device's direct TCP listener,
// or fails closed when that listener is not the device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/presence.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/state/test_util.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "tests/rig/console_test.h"

namespace quarrix {
namespace {

using admincore::Client;
using admincore::Config;
using namespace std::chrono_literals;

const std::string kRoute = "pool";
const std::string kToken(40, 't');

// Each call starts a new 20 second limit, so a slow Open does not eat into the time of the next
// one.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 20s).first; }

// A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::WriteFileAtomic(
      path, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

using quarrix::testing::Eventually;

// Serves one stream by sending back what it reads, and returns once a read or a write fails, which
// is how closing the stream ends it.
void Echo(const testing::AgentSession&, base::Conn& c) {
  base::Bytes buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

// One round trip over a stream.
bool Echoes(const admincore::SecureSession& s) {
  const std::string text = "ping";
  // The deadline turns a dead stream into a false result instead of a hang. It is an absolute
  // time, so a later call on the same stream has to set it again, as this line does.
  if (!s.Secure->SetDeadline(base::MonoClock::now() + 10s)) return false;
  if (!base::WriteAll(*s.Secure, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()),
                                                text.size()))) {
    return false;
  }
  // Sized to the text, so ReadFull waits for exactly four bytes and an echo that arrives in pieces
  // still counts.
  base::Bytes back(text.size());
  if (!base::ReadFull(*s.Secure, back)) return false;
  return std::string(back.begin(), back.end()) == text;
}

// Starts a console with reuse on and pairs it with a device identity, but leaves the device
// offline. A test takes Options(), changes its copy and passes it to StartAgent, since what the
// device offers is what differs between tests.
class PoolE2ETest : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartConsole({kRoute}, kRoute, kToken, [](Config& c) { c.Reuse = true; }));
    ASSERT_NO_FATAL_FAILURE(Pair());
  }

  // The pool is reached through CurrentPackage() and not through client_, so it is closed here
  // explicitly. That happens while the agents still exist, and they are destroyed after it.
  void TearDown() override {
    admincore::CurrentPackage()->Pool().Close();
    agent_.reset();
    impostor_.reset();
  }

  // Runs the whole pairing through files, where each step reads what an earlier one wrote: bundle,
  // request, response, confirm, receipt. The order can't change. The identity, secrets and admin
  // that result are kept in agent_opts_ for the agents started later.
  void Pair() {
    auto [agent, secrets] = testing::NewAgentIdentity("edge", "fleet").value();
    state::Permission grant;
    grant.Diagnostic = true;
    grant.Shell = true;
    testing::PairingDeviceOptions device_opts;
    device_opts.grant = grant;
    // Takes a clone because the original secrets are moved into agent_opts_ below.
    testing::PairingDevice device(agent, secrets.Clone(), device_opts);
    const base::Bytes bundle = codec::Marshal(device.Agent()).value();
    ASSERT_TRUE(node::WritePublicFile(Path("x/agent.bundle"), bundle));
    ASSERT_TRUE(client_->PairingRequest(Path("x/agent.bundle"), Path("x/request")));
    ASSERT_TRUE(device.RespondFile(Path("x/request"), Path("x/response"), base::WallClock::now()));
    ASSERT_TRUE(client_->PairingConfirm(Path("x/request"), Path("x/response"), Path("x/confirm")));
    ASSERT_TRUE(device.AcknowledgeFile(Path("x/confirm"), Path("x/receipt")));
    ASSERT_TRUE(client_->PairingComplete(Path("x/request"), Path("x/response"),
                                         Path("x/confirm"), Path("x/receipt")));
    agent_opts_.identity = device.Agent();
    agent_opts_.secrets = std::move(secrets);
    // Dereferenced without a check, so it must stay after the exchange; a failed step above has
    // already returned.
    agent_opts_.admin = *device.PairedAdmin();
    agent_opts_.handlers["shell"] = Echo;
  }

  // Copies field by field because the secrets need Clone. The copy can be moved into an agent
  // while agent_opts_ stays whole for tests that read it afterwards. Other options keep their
  // defaults.
  testing::AgentOptions Options() const {
    testing::AgentOptions o;
    o.identity = agent_opts_.identity;
    o.secrets = agent_opts_.secrets.Clone();
    o.admin = agent_opts_.admin;
    o.handlers = agent_opts_.handlers;
    return o;
  }

  // The device waiting on the relay, optionally listening directly first.
  void StartAgent(testing::AgentOptions o, bool listen_direct) {
    // A direct listener is opened before the agent serves on the relay, so its address exists by
    // the time a console can connect. Port 0 lets the system pick a free port.
    agent_ = std::make_unique<testing::Agent>(std::move(o));
    if (listen_direct) {
      ASSERT_TRUE(agent_->ListenDirect("127.0.0.1:0"));
    }
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  // Returns a copy of the first entry that carries the paired instance or no instance at all, and
  // nullopt when there is none. Polling callers must test for nullopt before reading it.
  std::optional<admincore::SessionPool::EntryView> Entry() {
    for (const auto& v : admincore::CurrentPackage()->Pool().View()) {
      if (v.instance == client_->Config().AgentInstance || v.instance.empty()) return v;
    }
    return std::nullopt;
  }

  testing::AgentOptions agent_opts_;
  std::unique_ptr<testing::Agent> agent_;
  std::unique_ptr<testing::Agent> impostor_;
};

// Opens one stream while the direct path is still being probed and another after it is ready, then
// checks that both work side by side on different parents.
TEST_F(PoolE2ETest, RelayParentThenDirectTCPAdoption) {
  testing::AgentOptions o = Options();
  o.offer_direct = true;
  ASSERT_NO_FATAL_FAILURE(StartAgent(std::move(o), true));

  auto first = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Info.Transport, "relay-wss");
  EXPECT_EQ(first->Info.PathState, "probing");
  EXPECT_EQ(first->Info.PathReason, "direct-probing");
  EXPECT_FALSE(first->Info.ParentSessionID.empty());
  EXPECT_TRUE(Echoes(*first));

  // The move to the direct path goes on after Open has returned, so its result is polled for.
  ASSERT_TRUE(Eventually([&] {
    auto e = Entry();
    return e && e->pathState == "direct";
  }));
  EXPECT_EQ(Entry()->reason, "direct-ready");

  auto second = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Info.Transport, "direct-tcp");
  EXPECT_EQ(second->Info.PathState, "direct");
  EXPECT_EQ(second->Info.PathReason, "direct-ready");
  EXPECT_EQ(second->Info.PathGeneration.size(), 32u);
  // Different parent IDs show that the second stream runs on a new session and was not added to
  // the relay one.
  EXPECT_NE(second->Info.ParentSessionID, first->Info.ParentSessionID);
  EXPECT_TRUE(Echoes(*second));
  // The stream begun on the relay parent finishes there.
  EXPECT_TRUE(Echoes(*first));
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(second->Close());
}

TEST_F(PoolE2ETest, DirectPathFailingAuthenticationBlocksTheEntry) {
  // The offered listener is another device: its certificate and proofs are
  // not the paired device's.
  auto [other, other_secrets] = testing::NewAgentIdentity("impostor", "fleet").value();
  testing::AgentOptions io;
  io.identity = other;
  io.secrets = std::move(other_secrets);
  // The impostor is given the real admin, so the device side is what fails to match.
  io.admin = agent_opts_.admin;
  impostor_ = std::make_unique<testing::Agent>(std::move(io));
  // It answers the first entry's probe once that entry's first stream is
  // open, so that the failing probe never races the stream it starts
  // beside; a later entry's probe is held unanswered until the test ends.
  std::unique_ptr<base::Listener> listener = base::ListenTCP("127.0.0.1:0").value();
  const std::string address = listener->LocalAddr().address;
  auto [accepting, stop_accepting] = base::WithCancel(base::Context::Background());
  // Derived from accepting, so stopping also ends opened.Wait(). Without that, a test that
  // returned before mark_opened would leave the acceptor thread waiting.
  auto [opened, mark_opened] = base::WithCancel(accepting);
  std::jthread acceptor([&, opened = opened, accepting = accepting] {
    // Owning the later connections here keeps them open until the thread ends; dropping one would
    // end its probe early.
    std::vector<std::unique_ptr<base::Conn>> held;
    for (bool first = true;; first = false) {
      auto c = listener->Accept(accepting);
      if (!c) return;
      if (!first) {
        held.push_back(std::move(*c));
        continue;
      }
      opened.Wait();
      impostor_->Serve(std::move(*c));
    }
  });
  // Declared after the thread, so it is destroyed first: accepting is cancelled, Accept returns,
  // and then the jthread destructor can join. In the opposite order the join would wait on Accept
  // without end. The listener, declared before both, outlives the thread that uses it.
  base::ScopeExit stop_on_return([&] { stop_accepting(); });

  testing::AgentOptions o = Options();
  // Names the real device and admin and expires in 60 seconds, so the address alone leads to the
  // wrong device.
  o.offer_override = testing::agentwire::Offer{
      address, agent_opts_.identity.DeviceInstanceID, agent_opts_.admin.DeviceInstanceID,
      base::UnixSeconds(base::WallClock::now()) + 60, std::string(32, 'a')};
  ASSERT_NO_FATAL_FAILURE(StartAgent(std::move(o), false));

  // The probe starts with the first stream and fails once it is open.
  auto first = client_->Open(Bounded(), "shell");
  // Releases the acceptor, which now lets the impostor answer the waiting probe.
  mark_opened();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto e = Entry();
    return e && !e->fatal.empty();
  }));
  // Kept as a copy so that the evidence below can be compared with the same error text.
  const auto blocked = *Entry();
  EXPECT_EQ(blocked.pathState, "blocked");
  // Only the prefix is fixed here; the whole text is printed if the check fails.
  EXPECT_TRUE(blocked.fatal.starts_with(
      "optional path authentication/protocol failed closed: dual-identity session failed closed: "))
      << blocked.fatal;
  // The page's evidence reports the failure.
  const auto evidence = admincore::CurrentPackage()->Pool().cachedEvidence(base::WallClock::now());
  ASSERT_EQ(evidence.count(client_->Config().AgentInstance), 1u);
  const auto& v = evidence.at(client_->Config().AgentInstance);
  EXPECT_FALSE(v.Online || v.Verified);
  EXPECT_EQ(v.Error, blocked.fatal);
  // Its streams ended with it; nothing fell back silently.
  base::Bytes buf(4);
  EXPECT_FALSE(first->Secure->Read(buf));
  EXPECT_TRUE(first->Close());

  // The next stream starts afresh on the relay.
  auto next = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Info.Transport, "relay-wss");
  EXPECT_NE(next->Info.ParentSessionID, first->Info.ParentSessionID);
  EXPECT_TRUE(next->Close());
}

// With no capabilities announced, each Open gets a session of its own, seen in the empty parent
// ID. Repeating it three times also covers opens made after the entry exists, and one entry must
// serve them all.
TEST_F(PoolE2ETest, LegacyDeviceGetsFreshSessions) {
  testing::AgentOptions o = Options();
  o.capabilities.clear();
  ASSERT_NO_FATAL_FAILURE(StartAgent(std::move(o), false));
  for (int i = 0; i < 3; i++) {
    auto s = client_->Open(Bounded(), "shell");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Info.ParentSessionID.empty());
    EXPECT_EQ(s->Info.Transport, "relay-wss");
    EXPECT_TRUE(Echoes(*s));
    EXPECT_TRUE(s->Close());
  }
  // The entry remembers the agent as legacy for a while.
  EXPECT_EQ(admincore::CurrentPackage()->Pool().Entries(), 1u);
}

TEST_F(PoolE2ETest, ChangedTokenFileClosesTheEntry) {
  ASSERT_NO_FATAL_FAILURE(StartAgent(Options(), false));
  auto s = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(Echoes(*s));
  // The new token is 40 characters long like kToken, so the two differ in content and not in
  // length.
  ASSERT_NO_FATAL_FAILURE(WriteText(Path("token"), std::string(40, 'u')));
  EXPECT_TRUE(Eventually([] { return admincore::CurrentPackage()->Pool().Entries() == 0; }, 10s));
  base::Bytes buf(4);
  EXPECT_FALSE(s->Secure->Read(buf));
  EXPECT_TRUE(s->Close());
}

TEST_F(PoolE2ETest, PresenceOutcomes) {
  auto observer = client_->NewPresenceObserver();
  ASSERT_TRUE(observer) << observer.error().Message();
  // An unset status and body leave the relay to answer for itself. No agent is started in this
  // test, so the first case gets the relay's own offline answer.
  struct Case {
    const char* name;
    std::optional<int> status;
    std::optional<std::string> body;
    std::string state, reason, error, last_seen;
  };
  // Pads the body to the size limit. The text before the padding is 29 bytes and the closing brace
  // is 1, so 29 + 4066 + 1 = 4096, which is accepted. The last case adds one more space, giving
  // 4097, which is refused.
  const std::string big(4096 - 30, ' ');
  const std::vector<Case> cases = {
      {"agent away", std::nullopt, std::nullopt, "offline", "agent-not-registered", "", ""},
      {"online", 200, R"({"version":1,"state":"online","extra":true,"last_seen_at":"2026-01-02T03:04:05Z"})",
       "online", "", "", "2026-01-02T03:04:05Z"},
      {"stale", 200, R"({"version":1,"state":"unknown"})", "unknown", "agent-liveness-stale", "",
       ""},
      {"no service", 404, "{}", "unknown", "presence-unsupported", "relay has no presence service",
       ""},
      {"rejected", 401, "{}", "unknown", "relay-authentication-failed",
       "relay admission credential rejected", ""},
      {"server error", 500, "{}", "unknown", "relay-unreachable", "relay presence request failed",
       ""},
      {"redirect", 302, "{}", "unknown", "relay-unreachable", "relay presence request failed", ""},
      {"version 2", 200, R"({"version":2,"state":"online"})", "unknown", "presence-protocol-error",
       "invalid relay presence response", ""},
      {"bad body", 200, "not json", "unknown", "presence-protocol-error",
       "invalid relay presence response", ""},
      {"bad time", 200, R"({"version":1,"state":"online","last_seen_at":"yesterday"})", "unknown",
       "presence-protocol-error", "invalid relay presence timestamp", ""},
      {"4096 bytes", 200, R"({"version":1,"state":"online")" + big + "}", "online", "", "", ""},
      {"4097 bytes", 200, R"({"version":1,"state":"online")" + big + " }", "unknown",
       "presence-protocol-error", "invalid relay presence response", ""},
  };
  for (const Case& c : cases) {
    testing::RelayKnobs knobs;
    knobs.presence_status = c.status;
    knobs.presence_body = c.body;
    // Replaces all knobs at once, so nothing carries over from the case before.
    relay_->SetKnobs(knobs);
    const auto o = client_->ObservePresence(Bounded(), observer->get());
    EXPECT_EQ(o.State, c.state) << c.name;
    EXPECT_EQ(o.ReasonCode, c.reason) << c.name;
    EXPECT_EQ(o.Error, c.error) << c.name;
    EXPECT_EQ(o.LastSeenAt, c.last_seen) << c.name;
    // The check time must be filled in for failures too.
    EXPECT_TRUE(base::ParseRFC3339(o.CheckedAt)) << c.name;
  }
  relay_->SetKnobs({});

  // A cancelled request, another client's observer, a token the owner
  // alone may not read.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto o = client_->ObservePresence(ended, observer->get());
  EXPECT_EQ(o.ReasonCode, "relay-unreachable");
  EXPECT_EQ(o.Error, "relay presence request unavailable");
  Config other = config_;
  // Only the path differs from config_; the file holds the relay's own CA text. The observer made
  // by client_ is refused all the same.
  other.RelayCA = Path("other-ca.pem");
  ASSERT_NO_FATAL_FAILURE(WriteText(other.RelayCA, relay_->CAPEM()));
  o = admincore::New(other).value().ObservePresence(Bounded(), observer->get());
  EXPECT_EQ(o.ReasonCode, "presence-config-error");
  EXPECT_EQ(o.Error, "relay presence transport binding mismatch");
  // Mode 0644 lets group and others read the token. It stays that way to the end, which is
  // harmless to the loop below because it sends no presence request.
  ASSERT_EQ(::chmod(Path("token").c_str(), 0644), 0);
  o = client_->ObservePresence(Bounded(), observer->get());
  EXPECT_EQ(o.Error, "relay admission credential unavailable");

  // A trailing slash and a query must both be stopped before an observer exists, by New or else by
  // NewPresenceObserver.
  for (const std::string& url : {relay_->URL() + "/", relay_->URL() + "?a=b"}) {
    Config bad = config_;
    bad.RelayURL = url;
    auto made = admincore::New(bad);
    if (!made) continue;  // the configuration itself refuses it
    auto refused = made->NewPresenceObserver();
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().Message(), "invalid relay presence URL");
  }
}

}  // namespace
}  // namespace quarrix
