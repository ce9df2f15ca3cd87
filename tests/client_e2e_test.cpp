// The device client end to end on loopback: the console's identity and
// pairing made through its own actions and the test device's half, then
// streams of every type over the test relay and direct TCP, refusals that
// never leave the console, retries counted at the relay, the owner-native
// start, and the audit records read back with the log's own reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/state/test_util.h"
#include "internal/streamlife/idle.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/owner_executor.h"
#include "testing/network/relay.h"
#include "tests/rig/console_test.h"

namespace quarrix {
namespace {

using admincore::Client;
using admincore::Config;
using namespace std::chrono_literals;

// The same route and token go to StartConsole in SetUp and to ServeOnRelay in StartAgent. They
// must stay equal on both sides, or console and device would not meet on the relay.
const std::string kRoute = "device-client";
const std::string kToken(40, 't');

// Each call starts its own 20 s limit, so the cases of a table don't use up each other's time.
// Only the context is kept from the returned pair, so these tests end a wait by the deadline and
// not by cancelling.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 20s).first; }

// Reads a stream to its end and counts the bytes, so a test can tell that
// nothing of an operation reached the device.
struct ByteCounter {
  // Atomic because the agent's handler writes the counts while the test body reads them. The test
  // still stops the agent first, so that it reads final values.
  std::atomic<size_t> bytes{0};
  std::atomic<int> streams{0};
  testing::AgentStreamHandler Handler() {
    // The handler captures this, so the counter must outlive the streams the agent serves. The
    // test that uses it resets agent_ before the counter goes out of scope.
    return [this](const testing::AgentSession&, base::Conn& c) {
      // Counted before the first read, so a stream that opens and closes without data shows as 1
      // stream and 0 bytes. That differs from a stream that never arrived.
      streams++;
      base::Bytes buf(4096);
      while (auto n = c.Read(buf)) bytes += *n;
    };
  }
};

// Sends back exactly the bytes of each read: a read of 40 bytes writes the first 40 of the
// 4096-byte buffer, not stale data behind them. It returns when a read yields nothing or a write
// fails, which ends the stream on the device's side.
void Echo(const testing::AgentSession&, base::Conn& c) {
  base::Bytes buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

class ClientE2ETest : public testing::ConsoleTest {
 protected:
  // A fatal ASSERT inside StartConsole only returns from StartConsole. The wrapper carries the
  // failure up to SetUp, and the test body is then skipped instead of running with a client_ that
  // was not set up.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConsole({kRoute}, kRoute, kToken)); }

  // The four-message exchange through files: the console's three steps
  // with its own actions, the device's with the test device.
  void Pair(state::Permission grant) {
    // The exchange's files stay under x/, and later tests read x/request, x/response, x/confirm
    // and x/agent.bundle from there. A second call replaces agent_bundle_ and agent_opts_, so a
    // test that needs the first device must copy its bundle beforehand.
    auto paired = testing::PairDevice(*client_, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    EXPECT_EQ(paired->view.Status, "paired");
    EXPECT_EQ(paired->view.Subject, "edge");
    agent_bundle_ = paired->identity;
    agent_opts_ = paired->Options();
    // The handlers are set after the assignment above, which replaces the whole options object and
    // would drop handlers set earlier. They are keyed by stream type.
    agent_opts_.handlers["shell"] = Echo;
    // This handler looks up owner_handler_ anew for each stream. A test can therefore change the
    // executor between cases while one agent keeps running, although the agent got its options as
    // a copy when it was built.
    agent_opts_.handlers["owner-native"] = [this](const testing::AgentSession& s, base::Conn& c) {
      testing::AgentStreamHandler h;
      {
        // The lock covers only the copy. Calling the handler while holding it would keep a test
        // from installing the next handler until the stream had ended.
        std::lock_guard lk(owner_mu_);
        h = owner_handler_;
      }
      // An empty std::function throws when called, so a stream that arrives before a test has set
      // a handler simply ends.
      if (h) h(s, c);
    };
  }

  // The device waiting on the relay.
  void StartAgent() {
    // The agent takes a copy of agent_opts_ as it is now. Handlers, the accepted admin and the
    // grant must be changed before this call; afterwards only SetFaults and owner_handler_ reach
    // the running agent.
    agent_ = std::make_unique<testing::Agent>(AgentOptions());
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  // A copy of the device's options; its secrets are move-only.
  testing::AgentOptions AgentOptions() const { return testing::CopyOptions(agent_opts_); }

  // The identity from the latest Pair call. Its DeviceInstanceID is what the tests pass to
  // RevokeDevice and expect in the audit records.
  identity::Bundle agent_bundle_;
  // Guards owner_handler_, which the test body writes while the agent's streams may read it.
  std::mutex owner_mu_;
  testing::AgentStreamHandler owner_handler_;  // what "owner-native" streams get now
  testing::AgentOptions agent_opts_;
  // Members are destroyed in reverse order, so being last also means that the agent goes before
  // owner_mu_ and owner_handler_, which its owner-native handler uses through this.
  std::unique_ptr<testing::Agent> agent_;  // stops before the relay
};

// The grant for a direct pairing in nearly all tests here. It names two rights, yet the first test
// shows that path-selection and privileged-action streams open under it too, while file,
// tcp-forward and owner-native do not.
const state::Permission kShellOnly = [] {
  state::Permission p;
  p.Diagnostic = true;
  p.Shell = true;
  return p;
}();

// The relay's count of console upgrades tells where a refusal happened. An accepted type raises it
// by one; a refused type must leave it unchanged, which shows that the console decided from its
// stored pairing without dialling.
TEST_F(ClientE2ETest, StreamTypesOpenOrAreRefusedBeforeLeavingTheConsole) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  StartAgent();
  struct Case {
    std::string type;
    std::string refusal;  // empty: opens
  };
  // The last row differs from the first only in its capital letter and gets the message for an
  // unknown type, so stream types are matched with case and are not normalised.
  const std::vector<Case> cases = {
      {"shell", ""},
      {"diagnostic", ""},
      {"path-selection", ""},
      {"privileged-action", ""},
      {"file", "paired Agent does not authorize file transfer"},
      {"tcp-forward", "paired Agent does not authorize TCP forwarding"},
      {"owner-native", "native Owner access is not authorized; update device enrollment"},
      {"Shell", "unsupported secure stream type"},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, because the count grows over the whole test and only the
    // difference belongs to this opening.
    const size_t before = AdminUpgrades();
    auto s = client_->Open(Bounded(), c.type);
    if (c.refusal.empty()) {
      ASSERT_TRUE(s) << c.type << ": " << s.error().Message();
      EXPECT_EQ(s->Info.StreamType, c.type);
      EXPECT_EQ(s->Info.Transport, "relay-wss");
      // A relay stream has no path generation. The direct TCP test is where a caller passes one in
      // and gets it back.
      EXPECT_EQ(s->Info.PathGeneration, "");
      EXPECT_EQ(s->Pairing.Peer.SubjectID, "edge");
      EXPECT_EQ(AdminUpgrades(), before + 1) << c.type;
      EXPECT_TRUE(s->Close());
    } else {
      ASSERT_FALSE(s) << c.type;
      EXPECT_EQ(s.error().Message(), c.refusal);
      EXPECT_EQ(AdminUpgrades(), before) << c.type << " reached the relay";
    }
  }
  // The shell stream carries bytes end to end.
  auto shell = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(shell) << shell.error().Message();
  // ReadFull waits for all 40 bytes. The deadline turns a lost or short echo into a failed
  // assertion instead of a test that hangs.
  ASSERT_TRUE(shell->Secure->SetDeadline(base::MonoClock::now() + 10s));
  ASSERT_TRUE(base::WriteAll(
      *shell->Secure,
      base::ByteView(reinterpret_cast<const uint8_t*>(kToken.data()), kToken.size())));
  base::Bytes back(kToken.size());
  ASSERT_TRUE(base::ReadFull(*shell->Secure, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), kToken);
  EXPECT_TRUE(shell->Close());
}

// Here the console's stored pairing still allows shell, so it does dial and the running device
// refuses. The three causes must look alike to the caller: the same message prefix and exactly one
// upgrade at the relay.
TEST_F(ClientE2ETest, TheDeviceRefusesStreamsItsGrantDoesNotCover) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // The device has since narrowed its grant, or revoked the pairing: the
  // console's own check passes, the device's refusal fails the open once.
  struct Case {
    const char* name;
    // Edits a copy of the device's settings. Two of the changes write through f.grant, so the
    // options that Pair leaves behind must already hold a grant.
    std::function<void(testing::AgentFaults&)> change;
  };
  const std::vector<Case> cases = {
      {"shell withdrawn", [](testing::AgentFaults& f) { f.grant->shell = false; }},
      {"pairing revoked", [](testing::AgentFaults& f) { f.revoked = true; }},
      {"delegation window over",
       [](testing::AgentFaults& f) {
         // Marks the grant as delegated and gives it a window that has already ended. If the clock
         // reads 1000, the window runs from 0 to 999.
         f.grant->delegated = true;
         f.grant->not_before = 0;
         f.grant->not_after = base::UnixSeconds(base::WallClock::now()) - 1;
       }},
  };
  StartAgent();
  for (const Case& c : cases) {
    // Each case starts from the settings made at pairing. Starting from the previous case's
    // settings would mix causes, and the revoked case could then fail only because shell was still
    // withdrawn.
    testing::AgentFaults faults = agent_opts_.faults;
    c.change(faults);
    // Applied to the agent already serving the relay, so the device changes its mind after pairing
    // without a restart or a new exchange.
    agent_->SetFaults(faults);
    const size_t before = AdminUpgrades();
    auto s = client_->Open(Bounded(), "shell");
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Message().starts_with("dual-identity session failed closed: "))
        << c.name << ": " << s.error().Message();
    EXPECT_EQ(AdminUpgrades(), before + 1) << c.name << ": an authentication failure is retried";
  }
}

// No agent is started, since the relay rejects the upgrade before a device could matter. A 4xx
// answer ends the opening after one attempt, while a 502 is tried again until ConnectTimeout runs
// out.
TEST_F(ClientE2ETest, RelayRetriesEvery300msExceptAfterHTTP4xx) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  Config quick = config_;
  // Must stay well below the 20 s of Bounded, so that it is the client's own limit that ends the
  // retries and the test can measure it.
  quick.ConnectTimeout = 2s;
  const Client client = admincore::New(quick).value();
  for (int status : {401, 403, 404}) {
    relay_->SetKnobs({.connect_status = status});
    const size_t before = AdminUpgrades();
    auto s = client.Open(Bounded(), "shell");
    ASSERT_FALSE(s);
    // The status is read from the error that Open returns, so the typed HTTP error must survive
    // the wrapping the client does and callers need not parse the text.
    auto http = transport::wss::AsHTTPStatusError(s.error());
    ASSERT_TRUE(http) << s.error().Message();
    EXPECT_EQ(http->StatusCode, status);
    EXPECT_EQ(AdminUpgrades(), before + 1) << status;
  }
  relay_->SetKnobs({.connect_status = 502});
  const size_t before = AdminUpgrades();
  const auto started = base::MonoClock::now();
  auto s = client.Open(Bounded(), "shell");
  const auto took = base::MonoClock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      "relay rendezvous failed before timeout: relay rejected WebSocket upgrade with HTTP 502"))
      << s.error().Message();
  // A 502 comes from a relay that was reached, so it must not count as a dial error. That kind is
  // for a connection that could not be made, as the next test checks.
  EXPECT_FALSE(base::Is(s.error(), admincore::ErrRelayDial));
  const size_t attempts = AdminUpgrades() - before;
  // One attempt, then one after every 300 ms pause within the 2 s limit.
  EXPECT_GE(attempts, 2u);
  // Attempts at 0, 300, 600, 900, 1200, 1500 and 1800 ms make 7; the next, at 2100 ms, would be
  // past the limit. Slow attempts lower the number, so the lower bound asks only for one retry.
  EXPECT_LE(attempts, 7u);
  // The client must use its full limit before giving up, not stop after a fixed number of
  // attempts.
  EXPECT_GE(took, 2s);
}

TEST_F(ClientE2ETest, UnreachableRelayIsARelayDialError) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // Port 0 lets the system choose a free port. Closing the listener leaves an address on which
  // nothing listens, so the dial is refused without a hard-coded port.
  auto l = base::ListenTCP("127.0.0.1:0").value();
  const std::string closed = l->LocalAddr().address;
  ASSERT_TRUE(l->Close());
  Config c = config_;
  c.RelayURL = "wss://" + closed + "/v1/connect";
  c.ConnectTimeout = 1s;
  auto s = admincore::New(c).value().Open(Bounded(), "shell");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), admincore::ErrRelayDial)) << s.error().Message();
  // The prefix is the same as for the repeated 502, so callers must tell the two apart by the
  // error kind and not by this text.
  EXPECT_TRUE(s.error().Message().starts_with("relay rendezvous failed before timeout: "));
}

// The whole list is compared, so a missing, extra or reordered label fails. The callback appends
// to a plain vector without a lock, so the check relies on the trace being finished when Open
// returns.
TEST_F(ClientE2ETest, RelayOpeningReportsItsTraceLabelsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  StartAgent();
  std::vector<std::string> labels;
  auto ctx = admincore::WithConnectionTrace(
      Bounded(), [&](std::string_view l, base::Duration) { labels.emplace_back(l); });
  auto s = client_->Open(ctx, "diagnostic");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(labels, (std::vector<std::string>{"local-state", "identity-prep", "relay-rendezvous",
                                              "endpoint-auth", "open-total"}));
}

// The agent listens on TCP and is never attached to the relay, so an upgrade count of 0 shows that
// the stream really took the direct path.
TEST_F(ClientE2ETest, DirectTCPCarriesTheGenerationAndFailsFastWhenRefused) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  agent_ = std::make_unique<testing::Agent>(AgentOptions());
  const std::string address = agent_->ListenDirect("127.0.0.1:0").value();
  std::vector<std::string> labels;
  auto ctx = admincore::WithConnectionTrace(
      Bounded(), [&](std::string_view l, base::Duration) { labels.emplace_back(l); });
  // The generation is the caller's label for this path. It comes back unchanged in Info, which
  // lets a caller match a stream to the path it asked for.
  auto s = admincore::openFreshOn(*client_, ctx, "diagnostic", address, "generation-7");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Info.Transport, "direct-tcp");
  EXPECT_EQ(s->Info.PathGeneration, "generation-7");
  // The third label, index 2, is where a relay opening reports relay-rendezvous. Only the means of
  // connecting differs at that point.
  EXPECT_EQ(labels[2], "direct-connect");
  EXPECT_EQ(AdminUpgrades(), 0u);
  EXPECT_TRUE(s->Close());

  auto l = base::ListenTCP("127.0.0.1:0").value();
  const std::string closed = l->LocalAddr().address;
  ASSERT_TRUE(l->Close());
  const auto started = base::MonoClock::now();
  auto refused = admincore::openFreshOn(*client_, Bounded(), "diagnostic", closed, "generation-8");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), admincore::ErrDirectDial)) << refused.error().Message();
  // The context would allow 20 s. Ending within 5 s shows that a refused direct dial is returned
  // and not retried until the deadline, unlike a failing relay.
  EXPECT_LT(base::MonoClock::now() - started, 5s);
  // Without relay settings nothing is opened, not even a direct path.
  Config bare = config_;
  // The address still belongs to the listening agent and worked above, so the failure can only
  // come from the emptied settings.
  bare.RelayURL = bare.Route = bare.TokenFile = "";
  auto none =
      admincore::openFreshOn(admincore::New(bare).value(), Bounded(), "diagnostic", address, "g");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "relay URL, route, and token file are required");
}

// The exchange has an order: the delegate exports its identity, the console signs a grant for it,
// and the delegate installs that grant. The delegate never pairs with the device itself; its right
// to open comes from the installed record.
TEST_F(ClientE2ETest, DelegatedConsoleReachesTheDeviceWithinItsGrant) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // A second console, with its own state, identity and client.
  Config other = config_;
  // Separate state and key paths keep the two consoles apart. With shared ones, InitIdentity would
  // refuse because the state already exists.
  other.StatePath = Path("delegate/state.json");
  other.KeyDir = Path("delegate/keys");
  const Client delegate = admincore::New(other).value();
  auto delegate_view = delegate.InitIdentity("helper-console", "fleet");
  ASSERT_TRUE(delegate_view) << delegate_view.error().Message();
  ASSERT_TRUE(delegate.ExportIdentity(Path("x/delegate.bundle")));

  state::Permission shell_only;
  shell_only.Shell = true;
  auto granted =
      client_->GrantDelegation(Path("x/delegate.bundle"), Path("x/grant"), 1h, shell_only);
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(granted->DelegateSubject, "helper-console");
  EXPECT_EQ(granted->AgentSubject, "edge");
  auto installed = delegate.InstallDelegation(Path("x/grant"));
  ASSERT_TRUE(installed) << installed.error().Message();
  // The view read back from the grant file equals the one returned when it was issued, so nothing
  // the view shows is lost or altered on the way.
  EXPECT_EQ(*installed, *granted);

  // The device knows the delegate under the grant's window.
  const node::Local delegate_node =
      node::Load(other.StatePath, node::KeyStore("file", other.KeyDir).value()).value();
  // The installed delegation is stored as a pairing record under the agent role. This copy
  // supplies the window for the device and is later used to restore the delegate's state.
  const state::PairingRecord record = delegate_node.PairedPeer("agent").value();
  // The device now expects the delegate's identity in place of the first console's. This and the
  // grant below must be set before StartAgent, which copies the options.
  agent_opts_.admin = delegate_node.Data.Local;
  agent_opts_.faults.grant = testing::AgentGrant{.shell = true,
                                                 .delegated = true,
                                                 .not_before = record.NotBeforeUnix,
                                                 .not_after = record.NotAfterUnix};
  StartAgent();
  auto s = delegate.Open(Bounded(), "shell");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Pairing.AuthorizationKind, "delegation");
  EXPECT_TRUE(s->Close());
  const size_t before = AdminUpgrades();
  // A direct pairing opens privileged-action, as the first test shows, but this delegation carries
  // only shell. Both types are turned down by the delegate's own check, so the relay count stays
  // the same.
  for (std::string type : {"privileged-action", "diagnostic"}) {
    auto refused = delegate.Open(Bounded(), type);
    ASSERT_FALSE(refused) << type;
  }
  EXPECT_EQ(AdminUpgrades(), before);

  // Outside the delegation's window the console refuses before dialling.
  struct Window {
    const char* name;
    int64_t not_before, not_after;
  };
  const int64_t now = base::UnixSeconds(base::WallClock::now());
  // The last window ends at the current second and is refused, so the end is exclusive: with now
  // at 1000, a NotAfterUnix of 1000 is already over. As the clock only moves on, that case cannot
  // become valid during the run. The first window starts an hour ahead, which leaves ample margin
  // on a slow machine.
  for (const Window& w : {Window{"not yet valid", now + 3600, now + 7200},
                          Window{"expired a second ago", now - 7200, now - 1},
                          Window{"expiring now", now - 7200, now}}) {
    // The window is changed in the delegate's state on disk through a separate node. The existing
    // delegate client must notice it, so a client that kept its pairing in memory would fail here.
    node::Local n =
        node::Load(other.StatePath, node::KeyStore("file", other.KeyDir).value()).value();
    state::PairingRecord moved = record;
    moved.NotBeforeUnix = w.not_before;
    moved.NotAfterUnix = w.not_after;
    ASSERT_TRUE(n.PutPairing(moved)) << w.name;
    const size_t upgrades = AdminUpgrades();
    auto refused = delegate.Open(Bounded(), "shell");
    ASSERT_FALSE(refused) << w.name;
    EXPECT_EQ(refused.error().Message(),
              "delegated Agent authorization is outside its validity interval")
        << w.name;
    EXPECT_EQ(AdminUpgrades(), upgrades) << w.name;
  }
  {
    node::Local n =
        node::Load(other.StatePath, node::KeyStore("file", other.KeyDir).value()).value();
    // Puts the original window back. The device list below expects a valid pairing and the
    // original expiry time, not the expired window of the last case.
    ASSERT_TRUE(n.PutPairing(record));
  }

  auto devices = delegate.Devices();
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Status, "paired");
  EXPECT_EQ((*devices)[0].AuthorizationKind, "delegation");
  EXPECT_EQ((*devices)[0].ExpiresAt, admincore::timeText(record.NotAfterUnix));
  // The issuer is the console that signed the grant, not the delegate that holds it.
  EXPECT_EQ((*devices)[0].IssuerSubject, "console");
}

// One agent serves all cases. Each case swaps in its own executor, asks for an account and maybe
// an idle limit through the context, and then compares either the start message the executor
// logged or the error the console returned.
TEST_F(ClientE2ETest, OwnerNativeStartAndItsRefusals) {
  state::Permission owner = kShellOnly;
  // Owner access needs an account in the signed pairing, and the file streams need a root.
  // kShellOnly has neither and is refused as the first test shows.
  owner.OwnerAccount = "alice";
  owner.FileRoots = {"/srv"};
  ASSERT_NO_FATAL_FAILURE(Pair(owner));
  struct Case {
    const char* name;
    std::string account;
    std::string stream;
    base::Duration idle;
    testing::OwnerExecutorOptions executor;
    std::string want;  // empty: ready
  };
  // Requests without an idle limit use start version 1, and an idle limit needs version 2. An
  // executor that only speaks version 1 must therefore fail the 10 min case, because going on
  // would silently drop the limit. The last row sets a flag in the acknowledgement that must make
  // no difference to the result.
  const std::vector<Case> cases = {
      {"file v1", "alice", "file", {}, {}, ""},
      {"shell with idle is v2", "alice", "shell", 60min, {}, ""},
      {"other account", "bob", "file", {}, {}, "native Owner account differs from signed pairing"},
      {"executor refuses",
       "alice",
       "file",
       {},
       {.refuse = "owner executor unavailable"},
       "owner executor unavailable"},
      {"other session",
       "alice",
       "file",
       {},
       {.session_id = std::string(32, '0')},
       "native Owner acknowledgement mismatch"},
      {"v1 executor for v2 start",
       "alice",
       "shell",
       10min,
       {.version = 1},
       "session-idle-unsupported: update the paired Agent and Owner executor"},
      {"file audit flag is not read", "alice", "file", {}, {.file_audit = true}, ""},
  };
  StartAgent();
  for (const Case& c : cases) {
    // A new log for each case keeps the count of starts at one. It is shared because both the
    // handler and the test hold it.
    auto log = std::make_shared<testing::OwnerExecutorLog>();
    testing::OwnerExecutorOptions executor = c.executor;
    // The executor stays on alice in all cases, so the refusal of bob comes from comparing the
    // request with the pairing and not from a differing executor.
    executor.account = "alice";
    {
      std::lock_guard lk(owner_mu_);
      owner_handler_ = testing::OwnerExecutor(executor, log);
    }
    auto ctx = admincore::WithOwnerAccount(Bounded(), c.account);
    // Added only when there is a limit, so the other cases test a context with no idle value at
    // all instead of one that holds zero.
    if (c.idle > base::Duration::zero()) ctx = streamlife::WithIdle(ctx, c.idle);
    std::vector<std::string> labels;
    ctx = admincore::WithConnectionTrace(
        ctx, [&](std::string_view l, base::Duration) { labels.emplace_back(l); });
    auto s = admincore::openOperation(*client_, ctx, c.stream);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ(s->Info.StreamType, c.stream);
      // The executor fills this log while serving the stream, so the test takes the same mutex
      // before reading it.
      std::lock_guard lk(log->mu);
      ASSERT_EQ(log->starts.size(), 1u);
      EXPECT_EQ(log->refusals[0], "") << c.name;
      const ownerexec::Start& start = log->starts[0];
      // The start names the secure session it was sent over. The case with a different session ID
      // in the acknowledgement shows that the console checks this binding on the way back too.
      EXPECT_EQ(start.SessionID, s->Info.SessionID);
      EXPECT_EQ(start.Version, c.idle > base::Duration::zero() ? 2 : 1) << c.name;
      // The limit travels in whole seconds: 60 min becomes 3600, and no limit becomes 0.
      EXPECT_EQ(
          start.IdleSeconds,
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(c.idle).count()));
      EXPECT_TRUE(s->Close());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
    if (c.account == "alice") {
      // Expected for failed starts too, for instance when the executor refuses. The label
      // therefore marks the end of the owner step and does not mean that it succeeded.
      EXPECT_EQ(labels.back(), "owner-ready") << c.name;
    }
  }
}

// Writes one record or pair of records through each kind of audit call, then compares the log row
// by row. The calls and the rows of the table must stay in the same order.
TEST_F(ClientE2ETest, AuditRecordsFollowTheVocabulary) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  StartAgent();
  const std::string req = admincore::NewRequestID().value();
  // Both IDs have 22 characters, the length the external AI record accepts; the test of refused
  // actions shows that 21 is too short.
  const std::string grant(22, 'G'), ext(22, 'q');
  // An operation over a stream: "started", then the final record.
  auto s = client_->Open(Bounded(), "privileged-action");
  ASSERT_TRUE(s) << s.error().Message();
  auto op =
      admincore::OperationAudit::Start(*client_, *s, "privileged-action", req, "reboot", "host");
  ASSERT_TRUE(op) << op.error().Message();
  // Only the final record carries the reason and the 12 bytes. Session, request, action and
  // resource are taken over from Start, which is what ties the two records together.
  ASSERT_TRUE(op->Finish("failed", "action-failed", 12));
  EXPECT_TRUE(s->Close());
  ASSERT_TRUE(client_->RecordOwnerAccess(req, "tcp-forward", "started"));
  ASSERT_TRUE(client_->RecordOwnerFile(req, "download", "completed", 4096));
  ASSERT_TRUE(client_->RecordOperatorTask(req, "file_list", "completed", "", "/srv", "sess"));
  ASSERT_TRUE(client_->RecordExternalAIOperation(grant, ext, "file.list", "started"));
  auto tool = client_->BeginOperatorTool("host_probe");
  ASSERT_TRUE(tool) << tool.error().Message();
  ASSERT_TRUE(client_->FinishOperatorTool(*tool, "host_probe", "failed", "probe-timeout"));
  // Revocation comes last because it ends the pairing that the other records are made under. It
  // writes two records itself, one started and one completed.
  ASSERT_TRUE(client_->RevokeDevice("edge", agent_bundle_.DeviceInstanceID, "laptop lost"));

  struct Want {
    std::string type, session, request, result, reason, action, resource, kind, auth_id;
    int64_t bytes;
  };
  const node::Local local = admincore::load(*client_).value();
  // A reference into s, which still holds the pairing after Close. It shows the pairing as it was
  // before the revocation.
  const state::PairingRecord& pairing = s->Pairing;
  const std::string direct = "direct-pairing", pid = pairing.PairingID, sid = s->Info.SessionID;
  // An empty session marks a record made without a stream. Owner actions get a prefix, so
  // tcp-forward is logged as owner-ssh:tcp-forward and download as owner-sftp:download. The
  // external AI row alone names another authorization, with the grant as its ID.
  const std::vector<Want> want = {
      {"privileged-action", sid, req, "started", "", "reboot", "host", direct, pid, 0},
      {"privileged-action", sid, req, "failed", "action-failed", "reboot", "host", direct, pid, 12},
      {"privileged-action", "", req, "started", "", "owner-ssh:tcp-forward", "", direct, pid, 0},
      {"privileged-action", "", req, "completed", "", "owner-sftp:download", "", direct, pid, 4096},
      {"ai-tool", "sess", req, "completed", "", "file_list", "/srv", direct, pid, 0},
      {"ai-tool", "", ext, "started", "", "file.list", "", "external-ai-grant", grant, 0},
      {"ai-tool", "", *tool, "started", "", "host_probe", "", direct, pid, 0},
      {"ai-tool", "", *tool, "failed", "probe-timeout", "host_probe", "", direct, pid, 0},
      {"device-lifecycle", "", "", "started", "laptop lost", "", "", direct, pid, 0},
      {"device-lifecycle", "", "", "completed", "laptop lost", "", "", direct, pid, 0},
  };
  const std::vector<audit::Record> got = AuditRecords();
  // Must be fatal, because the loop below indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  // A pairing ID of p1 updated at 1700 gives direct:p1:1700. The value comes from before the
  // revocation, and both lifecycle records are expected to carry it as well.
  const std::string policy = base::Sprintf("direct:%s:%d", pid, pairing.UpdatedAtUnix);
  for (size_t i = 0; i < want.size(); i++) {
    const audit::Record& r = got[i];
    const Want& w = want[i];
    SCOPED_TRACE(base::Sprintf("record %d (%s %s)", i, w.type, w.result));
    EXPECT_EQ(r.Type, w.type);
    EXPECT_EQ(r.SessionID, w.session);
    EXPECT_EQ(r.RequestID, w.request);
    EXPECT_EQ(r.Result, w.result);
    EXPECT_EQ(r.ReasonCode, w.reason);
    EXPECT_EQ(r.Action, w.action);
    EXPECT_EQ(r.Resource, w.resource);
    EXPECT_EQ(r.Bytes, w.bytes);
    EXPECT_EQ(r.AuthorizationKind, w.kind);
    EXPECT_EQ(r.AuthorizationID, w.auth_id);
    // The pairing's label and issuer, also under an external AI grant.
    EXPECT_EQ(r.PolicyVersion, policy);
    EXPECT_EQ(r.IssuerSubject, "console");
    EXPECT_EQ(r.ActorSubject, "console");
    EXPECT_EQ(r.ActorInstance, local.Data.Local.DeviceInstanceID);
    EXPECT_EQ(r.AgentSubject, "edge");
    EXPECT_EQ(r.AgentInstance, agent_bundle_.DeviceInstanceID);
  }
  // The revoked device is gone for every later opening and record.
  const size_t before = AdminUpgrades();
  // Fails on the stored status, before the relay is dialled. The device itself stays in the list
  // as revoked and is not removed.
  EXPECT_FALSE(client_->Open(Bounded(), "shell"));
  EXPECT_EQ(AdminUpgrades(), before);
  auto devices = client_->Devices().value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Status, "revoked");
}

// Each case breaks one rule and expects its exact message. Afterwards the state file must be byte
// for byte the same, the audit log empty and the output directory absent, so checks have to come
// before any write.
TEST_F(ClientE2ETest, RefusedActionsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // A valid Admin bundle, so the cases with a bad validity cannot fail because of the bundle
  // instead.
  ASSERT_TRUE(client_->ExportIdentity(Path("x/self.bundle")));
  const std::string req = admincore::NewRequestID().value();
  const std::string state_before = [&] {
    auto b = base::ReadFileLimited(config_.StatePath, {.limit = 1 << 20});
    return std::string(b->begin(), b->end());
  }();
  struct Case {
    const char* name;
    std::function<base::Status()> action;
    std::string want;
  };
  const std::string validity =
      "delegate bundle, output path, and a validity of at most 30 days are required";
  // Builds an action that runs later in the loop, so the arguments are captured by copy;
  // references to them would dangle once this call returns.
  auto grant = [&](base::Duration d, std::string bundle, std::string out) {
    return [=, this]() -> base::Status {
      auto r = client_->GrantDelegation(bundle, out, d, {});
      if (!r) return r.error();
      return base::Ok();
    };
  };
  // Limits are tested just past their edge: 720h is 30 days, so one more nanosecond is too long.
  // The request with a zero byte gives its length of 3, since a string built from the literal
  // alone would stop at the zero and become a plain r.
  const std::vector<Case> cases = {
      {"validity 0", grant(0s, Path("x/self.bundle"), Path("out/grant")), validity},
      {"validity negative", grant(-1s, Path("x/self.bundle"), Path("out/grant")), validity},
      {"validity 30 days and 1 ns", grant(720h + 1ns, Path("x/self.bundle"), Path("out/grant")),
       validity},
      {"no bundle path", grant(1h, "", Path("out/grant")), validity},
      {"agent bundle as delegate", grant(1h, Path("x/agent.bundle"), Path("out/grant")),
       "delegate bundle is not an Admin identity"},
      {"no revocation output",
       [&]() -> base::Status {
         // The view is dropped and only the error kept, so that calls returning a value fit the
         // same Status signature as the others.
         auto r = client_->CreateDelegationRevocation(Path("x/none"), "r", "");
         return r ? base::Ok() : base::Status(r.error());
       },
       "revocation output path is required"},
      {"no delegation path",
       [&]() -> base::Status {
         auto r = client_->InstallDelegation("");
         return r ? base::Ok() : base::Status(r.error());
       },
       "delegation artifact path is required"},
      {"reason of 129 bytes",
       [&] {
         return client_->RevokeDevice("edge", agent_bundle_.DeviceInstanceID,
                                      std::string(129, 'r'));
       },
       "a bounded audit-safe revocation reason is required"},
      {"reason with a line feed",
       [&] { return client_->RevokeDevice("edge", agent_bundle_.DeviceInstanceID, "a\nb"); },
       "a bounded audit-safe revocation reason is required"},
      {"empty reason",
       [&] { return client_->RevokeDevice("edge", agent_bundle_.DeviceInstanceID, ""); },
       "a bounded audit-safe revocation reason is required"},
      {"device not paired", [&] { return client_->RevokeDevice("other", "other-1", "gone"); },
       "selected agent identity is not paired"},
      {"empty receipt path",
       [&]() -> base::Status {
         // The three input paths are those of the completed exchange, which leaves the empty
         // receipt path as the only thing wrong.
         auto r =
             client_->PairingComplete(Path("x/request"), Path("x/response"), Path("x/confirm"), "");
         return r ? base::Ok() : base::Status(r.error());
       },
       "all pairing artifact paths are required"},
      {"identity exists",
       [&]() -> base::Status {
         auto r = client_->InitIdentity("again", "");
         return r ? base::Ok() : base::Status(r.error());
       },
       "state already exists; refusing to replace identity"},
      {"empty subject",
       [&]() -> base::Status {
         // The state exists here as well, yet the message is about the subject. The subject is
         // therefore checked before the state.
         auto r = client_->InitIdentity("", "");
         return r ? base::Ok() : base::Status(r.error());
       },
       "identity subject is required"},
      {"owner request id in capitals",
       [&] { return client_->RecordOwnerAccess(std::string(32, 'A'), "exec", "started"); },
       "invalid Owner access request"},
      {"owner request id of 31 digits",
       [&] { return client_->RecordOwnerAccess(std::string(31, 'a'), "exec", "started"); },
       "invalid Owner access request"},
      {"owner action", [&] { return client_->RecordOwnerAccess(req, "shell", "started"); },
       "invalid Owner access action"},
      {"owner result canceled",
       [&] { return client_->RecordOwnerAccess(req, "tcp-forward", "canceled"); },
       "invalid Owner access result"},
      {"owner file bytes -1", [&] { return client_->RecordOwnerFile(req, "read", "started", -1); },
       "invalid Owner file audit metadata"},
      {"owner file action", [&] { return client_->RecordOwnerFile(req, "chmod", "started", 0); },
       "invalid Owner file action"},
      {"owner file result", [&] { return client_->RecordOwnerFile(req, "read", "denied", 0); },
       "invalid Owner file result"},
      {"operator tool with a dot",
       [&] { return client_->RecordOperatorTask(req, "file.list", "started", "", "", ""); },
       "unsupported operator tool"},
      {"operator resource of 129 bytes",
       [&] {
         return client_->RecordOperatorTask(req, "file_list", "started", "", std::string(129, 'x'),
                                            "");
       },
       "invalid task audit metadata"},
      {"operator tool begun with a dot",
       [&]() -> base::Status {
         // Operator tools use an underscore and external AI operations a dot. This name is valid
         // for RecordExternalAIOperation, just as file_list, refused there further down, is valid
         // for an operator task.
         auto r = client_->BeginOperatorTool("file.list");
         return r ? base::Ok() : base::Status(r.error());
       },
       "unsupported operator tool audit type"},
      {"operator tool finished without a request",
       [&] { return client_->FinishOperatorTool("", "exec", "completed", ""); },
       "invalid operator tool audit request"},
      {"operator tool request of 129 bytes",
       [&] { return client_->FinishOperatorTool(std::string(129, 'r'), "exec", "completed", ""); },
       "invalid operator tool audit request"},
      {"operator tool request with a zero byte",
       [&] { return client_->FinishOperatorTool(std::string("r\0q", 3), "exec", "completed", ""); },
       "invalid operator tool audit request"},
      {"operator tool finished with a dot",
       [&] { return client_->FinishOperatorTool(req, "file.read", "completed", ""); },
       "unsupported operator tool audit type"},
      {"operator tool started again",
       [&] { return client_->FinishOperatorTool(req, "exec", "started", ""); },
       "operator tool audit result must be completed or failed"},
      {"operator tool reason with a carriage return",
       [&] { return client_->FinishOperatorTool(req, "exec", "failed", "a\rb"); },
       "invalid operator tool audit reason"},
      {"operator tool reason of 129 bytes",
       [&] { return client_->FinishOperatorTool(req, "exec", "failed", std::string(129, 'x')); },
       "invalid operator tool audit reason"},
      {"external AI grant of 21 characters",
       [&] {
         return client_->RecordExternalAIOperation(std::string(21, 'g'), std::string(22, 'q'),
                                                   "exec", "started");
       },
       "invalid external AI audit identity"},
      {"external AI tool name",
       [&] {
         return client_->RecordExternalAIOperation(std::string(22, 'g'), std::string(22, 'q'),
                                                   "file_list", "started");
       },
       "invalid external AI audit operation"},
      {"external AI outcome",
       [&] {
         // The grant, request and operation are all acceptable here, so the outcome alone causes
         // the refusal.
         return client_->RecordExternalAIOperation(std::string(22, 'g'), std::string(22, 'q'),
                                                   "exec", "canceled");
       },
       "invalid external AI audit outcome"},
  };
  for (const Case& c : cases) {
    auto st = c.action();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  auto after = base::ReadFileLimited(config_.StatePath, {.limit = 1 << 20});
  EXPECT_EQ(std::string(after->begin(), after->end()), state_before);
  // This also shows that pairing and exporting an identity leave no audit record, since both ran
  // before the cases.
  EXPECT_TRUE(AuditRecords().empty());
  struct stat st;
  EXPECT_NE(::stat(Path("out").c_str(), &st), 0) << "a refused action wrote into out/";
}

// The started record must be in the log before an operation sends data. If it cannot be written,
// Start fails and the device sees an open stream with nothing in it.
TEST_F(ClientE2ETest, AFailedStartedRecordSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  ByteCounter counter;
  agent_opts_.handlers["shell"] = counter.Handler();
  StartAgent();
  // A log that others may read is refused by the audit log.
  ASSERT_TRUE(client_->RecordOwnerAccess(admincore::NewRequestID().value(), "exec", "started"));
  // The record above creates the log file, so that there is a file whose mode can be changed.
  ASSERT_EQ(::chmod(admincore::auditLogPath(*client_).c_str(), 0644), 0);
  // Opening still succeeds with the refused log. The failure belongs to Start alone, which makes
  // the byte count below a test of Start.
  auto s = client_->Open(Bounded(), "shell");
  ASSERT_TRUE(s) << s.error().Message();
  auto op = admincore::OperationAudit::Start(*client_, *s, "exec", "");
  ASSERT_FALSE(op);
  ASSERT_TRUE(s->Close());
  agent_.reset();  // joins the handler
  // One stream proves that the handler was reached. Without this check, 0 bytes could also mean
  // that the stream never got to the device.
  EXPECT_EQ(counter.streams.load(), 1);
  EXPECT_EQ(counter.bytes.load(), 0u);
}

TEST_F(ClientE2ETest, RevokedPairingIsNotCompletedAgain) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // Uses the files that Pair left under x/. They are still complete and correctly signed, so only
  // the stored state can stop the second completion.
  ASSERT_TRUE(client_->RevokeDevice("edge", agent_bundle_.DeviceInstanceID, "retired"));
  // Completing the same exchange again would have stored "paired" over the
  // revocation.
  auto again = client_->PairingComplete(Path("x/request"), Path("x/response"), Path("x/confirm"),
                                        Path("x/receipt"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no pending pairing matches the completed pairing");
  EXPECT_EQ(client_->Devices().value()[0].Status, "revoked");
}

TEST_F(ClientE2ETest, ConcurrentRevocationsAndRecordsKeepEveryChange) {
  // Two devices revoked at once from two threads: both revocations stay.
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  // Copied because the next Pair overwrites agent_bundle_. Both devices have the subject edge, and
  // only the instance ID tells RevokeDevice which one is meant.
  const identity::Bundle first = agent_bundle_;
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  const identity::Bundle second = agent_bundle_;
  std::atomic<int> ok{0};
  {
    // A successful status adds 1. The threads join when this block ends, so ok has its final value
    // at the check below.
    std::jthread a([&] { ok += bool(client_->RevokeDevice("edge", first.DeviceInstanceID, "a")); });
    std::jthread b(
        [&] { ok += bool(client_->RevokeDevice("edge", second.DeviceInstanceID, "b")); });
  }
  EXPECT_EQ(ok.load(), 2);
  const std::vector<admincore::DeviceView> devices = client_->Devices().value();
  ASSERT_EQ(devices.size(), 2u);
  // If one thread saved the state over the other's change, one device would still read paired
  // here, although both calls had reported success.
  for (const auto& d : devices) EXPECT_EQ(d.Status, "revoked") << d.Instance;
  // Two revocations with a started and a completed record each make 4. Concurrent writers must not
  // lose or overwrite an entry.
  EXPECT_EQ(AuditRecords().size(), 4u);
}

// A child process appends records and is killed at an arbitrary moment, three times on the same
// log. The log must still read back each time and continue its numbering, which covers a crash
// between the started record and the final one.
TEST_F(ClientE2ETest, KilledBetweenStartedAndFinalLeavesAVerifiableChain) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  const std::string log = admincore::auditLogPath(*client_);
  for (int round = 0; round < 3; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Started records until killed; the final record never comes.
      for (int i = 0; i < 100000; i++) {
        const std::string id = admincore::NewRequestID().value();
        // The child leaves by _exit so that it does not run the fixture's teardown or the rest of
        // the tests as a second copy of the process. The loop's large count only keeps it from
        // running forever.
        if (!client_->RecordOwnerFile(id, "write", "started", 0)) ::_exit(1);
      }
      ::_exit(0);
    }
    // Kill once the child has written at least one record of this round.
    const size_t before = AuditRecords().size();
    // The child may already have written while the records were being counted. Waiting for the
    // file to grow past the size taken after that count means that at least one record is newer
    // than before. If nothing comes within 20 s, the loop ends and the count check fails.
    const auto deadline = base::MonoClock::now() + 20s;
    struct stat st {};
    // A log that does not exist yet, as may happen in the first round, counts as size 0.
    off_t base_size = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;
    while (base::MonoClock::now() < deadline) {
      if (::stat(log.c_str(), &st) == 0 && st.st_size > base_size) break;
      std::this_thread::yield();
    }
    ::kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure that it is gone, so the log can't change while it is
    // read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::vector<audit::Record> got = AuditRecords();
    ASSERT_GT(got.size(), before) << "round " << round;
    EXPECT_EQ(got.back().Result, "started");
    // Sequence numbers must rise by exactly one over the whole log, across the earlier kills too.
    // A gap or a repeated number would mean that a new writer did not resume from the last record.
    for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].Sequence, got[i - 1].Sequence + 1);
  }
  // The chain still takes the final record.
  ASSERT_TRUE(client_->RecordOwnerFile(admincore::NewRequestID().value(), "write", "failed", 0));
}

TEST_F(ClientE2ETest, ViewsAndOperationBinding) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShellOnly));
  auto id = client_->Identity();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Subject, "console");
  EXPECT_EQ(id->Role, "admin");
  EXPECT_EQ(id->Namespace, "fleet");
  ASSERT_EQ(id->Keys.size(), 2u);
  // The sum, 1984 bytes, is compared so that the test does not depend on which of the two keys
  // comes first.
  EXPECT_EQ(id->Keys[0].Bytes + id->Keys[1].Bytes, 32 + 1952);
  EXPECT_TRUE(id->ValidAfter.ends_with("Z"));
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(id->BundleSHA256.size(), 64u);

  auto devices = client_->Devices().value();
  ASSERT_EQ(devices.size(), 1u);
  // Checks the JSON text itself: lists without entries appear as null and not as [], and a direct
  // pairing leaves out expires_at instead of writing an empty value. Readers of this output may
  // depend on either form.
  const std::string json = base::ToJSON(devices[0]);
  EXPECT_NE(json.find(R"("file_roots":null,"exact_tcp_targets":null,"privileged_actions":null)"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("expires_at"), std::string::npos);
  EXPECT_EQ(devices[0].AuthorizationKind, "direct-pairing");
  EXPECT_EQ(devices[0].IssuerSubject, "console");

  // Both limits must be refused with an error and not adjusted to an allowed number.
  EXPECT_FALSE(client_->Audit(0));
  EXPECT_FALSE(client_->Audit(1001));

  const std::string binding = client_->OperationBinding().value();
  EXPECT_EQ(binding.size(), 64u);
  // Three changes to how the device is reached leave the binding alone, while the session idle
  // limit changes it. As c keeps the earlier changes, the last comparison differs from the one
  // before it in SessionIdleMinutes only.
  Config c = config_;
  c.TransportMode = "relay-only";
  c.RelayAddressOverrides = {{"relay.example", "192.0.2.1"}};
  c.ConnectionIdleMinutes = 9;
  EXPECT_EQ(admincore::New(c).value().OperationBinding().value(), binding);
  c.SessionIdleMinutes = 9;
  EXPECT_NE(admincore::New(c).value().OperationBinding().value(), binding);
}

}  // namespace
}  // namespace quarrix
