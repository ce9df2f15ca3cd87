// The reuse pool's state machine, with its outside steps replaced: parents
// are real authenticated sessions to the test device over loopback TCP, or
// multiplexers over in-memory pipes where only the pool's bookkeeping
// matters.
#include "internal/admincore/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/admincore/pool_internal.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/session/test_support.h"
#include "internal/state/test_util.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/directtcp/direct.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/eventually.h"

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

// The watcher test later swaps this for 40 letters 'u', so only the content of the token changes
// and not its length.
const std::string kToken(40, 't');

// Only the context is kept and the cancel function is dropped, so nothing cancels it by hand. A
// stream opened under it is closed when the 20 real seconds are over, so a test that holds such
// streams must finish its checks sooner.
base::Context Bounded(base::Duration d = 20s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

// ASSERT_TRUE returns from this helper alone, so a caller that must stop on a failed write wraps
// the call in ASSERT_NO_FATAL_FAILURE, as SetUp does.
void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::WriteFileAtomic(
      path, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

using quarrix::testing::Eventually;

// A wall clock the test moves.
struct FakeClock {
  // Guards t, which the pool's background threads read while the test moves it.
  std::mutex mu;
  // Time stands still here until Advance. Ages, idle intervals and probe back-off follow this
  // clock, while context timeouts and the watch interval run in real time.
  base::WallTime t = base::FromUnix(1'800'000'000);
  base::WallTime Now() {
    std::lock_guard lk(mu);
    return t;
  }
  // Also takes a negative step: the watcher test goes back one second to put the clock before an
  // entry's creation.
  void Advance(base::Duration d) {
    std::lock_guard lk(mu);
    t += std::chrono::duration_cast<base::WallClock::duration>(d);
  }
};

// A multiplexed parent over an in-memory pipe; the far end accepts streams
// and holds them until they close.
class PipeParents {
 public:
  // The order matters. Closing the servers makes the blocked Accept and Read calls fail, and only
  // then can the acceptor threads be joined, which happens as the local vector is destroyed. Both
  // vectors are moved out under the lock so that nothing is closed or joined while holding it.
  ~PipeParents() {
    std::vector<std::shared_ptr<yamux::Session>> servers;
    {
      std::lock_guard lk(mu_);
      servers.swap(servers_);
    }
    for (auto& s : servers) base::IgnoreError(s->Close());
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
  }

  // Gives the pool the near end of a pipe as an unauthenticated stand-alone connection and runs a
  // multiplex server on the far end. The labels become the agent's capabilities: an empty list
  // makes the pool treat the agent as legacy, the multiplex label lets the session become a
  // parent.
  base::Result<RelayParent> Make(std::vector<std::string> labels) {
    auto pipe = TRY(base::Pipe());
    auto server =
        TRY(yamux::Session::Server(std::move(pipe.second), session::MultiplexConfig()));
    // Shared, because the destructor closes the session through servers_ while the acceptor thread
    // still uses it.
    std::shared_ptr<yamux::Session> shared = std::move(server);
    auto conn = std::make_shared<session::testsupport::FakeConnection>(std::move(pipe.first));
    RelayParent p;
    p.session.Secure = conn;
    p.session.Info.Transport = "relay-wss";
    p.session.Info.PathReason = "agent-direct-disabled";
    // The atomic counter gives each parent its own ID even when several are made at once, since
    // mu_ is taken only further down.
    p.session.Info.SessionID = std::to_string(next_++);
    p.response.Capabilities = std::move(labels);
    std::lock_guard lk(mu_);
    servers_.push_back(shared);
    threads_.emplace_back([shared] {
      std::vector<std::jthread> readers;
      for (;;) {
        // The background context never ends, so this loop stops only when the session closes or
        // fails. The readers are joined as the lambda returns.
        auto st = shared->Accept(base::Context::Background());
        if (!st) return;
        readers.emplace_back([s = std::shared_ptr<yamux::Stream>(std::move(*st))] {
          base::Bytes buf(256);
          // Data is read and dropped until the stream ends, which keeps the far side open for as
          // long as the pool's side is and never sends anything back.
          while (s->Read(buf)) {
          }
          base::IgnoreError(s->Close());
        });
      }
    });
    return p;
  }

 private:
  std::mutex mu_;
  std::atomic<int> next_{1};
  std::vector<std::shared_ptr<yamux::Session>> servers_;
  std::vector<std::jthread> threads_;
};

// The pool's surroundings and the steps it takes through its opener; a test
// replaces single steps, and empty ones are the client's own.
struct TestSeams : PoolSeams {
  // These four feed TestOpener, while the fields inherited from PoolSeams go to the pool itself.
  // MakePool passes the same object for both roles.
  std::function<base::Result<SecureSession>(const base::Context&, const Client&,
                                            std::string_view type)>
      openFresh;
  std::function<base::Result<RelayParent>(const base::Context&, const Client&)> relayParent;
  std::function<base::Result<DirectPath>(const base::Context&, const Client&,
                                         const session::DiagnosticResponse&)>
      prepareDirect;
  std::function<base::Result<session::Info>(const base::Context&, const node::Local&,
                                            const state::PairingRecord&, session::Connection&,
                                            std::string_view type)>
      authenticateLogical;
};

// Puts the optional functions of TestSeams behind the virtual steps. The qualified PoolOpener
// calls run the client's real step, so a test replaces just what it needs and the rest still
// authenticates for real.
class TestOpener final : public PoolOpener {
 public:
  explicit TestOpener(TestSeams s) : s_(std::move(s)) {}
  base::Result<SecureSession> OpenFresh(const base::Context& ctx, const Client& c,
                                        std::string_view type) const override {
    return s_.openFresh ? s_.openFresh(ctx, c, type) : PoolOpener::OpenFresh(ctx, c, type);
  }
  base::Result<RelayParent> OpenRelayParent(const base::Context& ctx,
                                            const Client& c) const override {
    return s_.relayParent ? s_.relayParent(ctx, c) : PoolOpener::OpenRelayParent(ctx, c);
  }
  base::Result<DirectPath> PrepareDirect(const base::Context& ctx, const Client& c,
                                         const session::DiagnosticResponse& r) const override {
    return s_.prepareDirect ? s_.prepareDirect(ctx, c, r) : PoolOpener::PrepareDirect(ctx, c, r);
  }
  base::Result<session::Info> AuthenticateLogical(const base::Context& ctx,
                                                  const node::Local& local,
                                                  const state::PairingRecord& pairing,
                                                  session::Connection& conn,
                                                  std::string_view type) const override {
    return s_.authenticateLogical
               ? s_.authenticateLogical(ctx, local, pairing, conn, type)
               : PoolOpener::AuthenticateLogical(ctx, local, pairing, conn, type);
  }

 private:
  // A copy taken at construction: changing a test's seams afterwards has no effect on a pool
  // already made. Values that must change during a test are therefore captured by reference or
  // read from the fixture.
  const TestSeams s_;
};

// Holds a client with its state and keys in a temporary directory, a paired test device on
// loopback, and the values the seams read: labels, network binding, clock and resume generation. A
// test calls Pair first, then builds its seams, then MakePool, because the seams dial the address
// that Pair stores.
class PoolTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WriteText(Path("token"), kToken));
    config_.StatePath = Path("admin/state.json");
    config_.KeyDir = Path("admin/keys");
    config_.KeyStore = "file";
    // The .invalid domain is reserved and never resolves, so a step a test forgot to replace fails
    // instead of reaching a real relay.
    config_.RelayURL = "wss://relay.invalid/v1/connect";
    config_.Route = "route";
    config_.TokenFile = Path("token");
    config_.ConnectTimeout = 10s;
    config_.Reuse = true;
    client_.emplace(admincore::New(config_).value());
    auto view = client_->InitIdentity("console", "fleet");
    ASSERT_TRUE(view) << view.error().Message();
  }

  void TearDown() override {
    // The pool goes before the agent, so its sessions end while their peer still runs, and its
    // background threads are finished before the fixture members they read are destroyed.
    if (pool_) pool_->Close();
    pool_.reset();
    agent_.reset();
  }

  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }

  // Runs the whole file exchange: bundle, request, response, confirm, receipt. Each step reads
  // what an earlier one wrote, so they cannot be reordered. It ends with the device listening and
  // client_ rebuilt for it.
  void Pair(state::Permission grant) {
    auto [agent, secrets] = testing::NewAgentIdentity("edge", "fleet").value();
    testing::PairingDeviceOptions device_opts;
    device_opts.grant = grant;
    // The pairing device gets a clone because the original secrets are moved into the running
    // agent below; both must act under the same identity.
    testing::PairingDevice device(agent, secrets.Clone(), device_opts);
    const base::Bytes bundle = codec::Marshal(device.Agent()).value();
    ASSERT_TRUE(node::WritePublicFile(Path("x/agent.bundle"), bundle));
    ASSERT_TRUE(client_->PairingRequest(Path("x/agent.bundle"), Path("x/request")));
    ASSERT_TRUE(device.RespondFile(Path("x/request"), Path("x/response"), base::WallClock::now()));
    ASSERT_TRUE(client_->PairingConfirm(Path("x/request"), Path("x/response"), Path("x/confirm")));
    ASSERT_TRUE(device.AcknowledgeFile(Path("x/confirm"), Path("x/receipt")));
    ASSERT_TRUE(client_->PairingComplete(Path("x/request"), Path("x/response"),
                                         Path("x/confirm"), Path("x/receipt")));
    // The binding is written to config_ as well as to the new client, since tests copy or alter
    // config_ later to make further clients for the same device.
    config_.AgentSubject = "edge";
    config_.AgentInstance = device.Agent().DeviceInstanceID;
    client_.emplace(admincore::New(config_).value());
    testing::AgentOptions o;
    o.identity = device.Agent();
    o.secrets = std::move(secrets);
    o.admin = *device.PairedAdmin();
    agent_ = std::make_unique<testing::Agent>(std::move(o));
    // Port 0 lets the system pick a free port; the real address comes back in the result and is
    // what the seams dial.
    auto addr = agent_->ListenDirect("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().Message();
    agent_addr_ = *addr;
  }

  // Seams reaching the test device on loopback as if over the relay.
  TestSeams DeviceSeams() {
    TestSeams s;
    // Assigns only the PoolSeams part. The opener functions stay empty, so prepareDirect and
    // authenticateLogical run the client's own steps unless a test sets them.
    static_cast<PoolSeams&>(s) = DefaultPoolSeams();
    s.openFresh = [this](const base::Context& ctx, const Client& c, std::string_view type) {
      // Counts only sessions the pool asked for as fresh ones. The relay parent below calls
      // openFreshOn directly and so adds to builds_ alone.
      fresh_++;
      return openFreshOn(c, ctx, type, agent_addr_, "");
    };
    s.relayParent = [this](const base::Context& ctx,
                           const Client& c) -> base::Result<RelayParent> {
      // Counted before dialing, so a build that fails or is cancelled counts too, as does a relay
      // session built only to refresh discovery.
      builds_++;
      SecureSession sess = TRY(openFreshOn(c, ctx, "diagnostic", agent_addr_, ""));
      // The session really runs over loopback TCP; these two fields are rewritten so that the pool
      // and its readers see a relay parent.
      sess.Info.Transport = "relay-wss";
      sess.Info.PathReason = "agent-direct-disabled";
      auto answer = queryParent(ctx, sess, false);
      if (!answer) {
        // On failure the session is not handed over, so it is closed here before the error is
        // returned.
        base::IgnoreError(sess.Close());
        return answer.error();
      }
      std::lock_guard lk(mu_);
      // Unset labels leave the agent's own answer in place. An empty list is different: it
      // replaces the answer with no capabilities at all, which means legacy.
      if (labels_) answer->Capabilities = *labels_;
      return RelayParent{std::move(sess), std::move(*answer)};
    };
    // Reads binding_ on each call, so changing the string under mu_ looks to the watcher like a
    // change of network.
    s.networkBinding = [this](const base::Conn&) -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      return binding_;
    };
    s.resumeSample = [this] { return generation_.load(); };
    s.now = [this] { return clock_.Now(); };
    // Zero jitter makes probe times exact: the first back-off is 30 seconds on the fake clock.
    s.jitter = [](base::Duration) { return base::Duration::zero(); };
    // Short enough that the watcher reacts within a few polls of Eventually instead of after the
    // usual second.
    s.watchInterval = 20ms;
    return s;
  }

  // emplace destroys a pool already held before it builds the new one. The reference returned is
  // good only until the next MakePool or reset.
  SessionPool& MakePool(const TestSeams& seams) {
    pool_.emplace(std::make_shared<TestOpener>(seams), seams);
    return *pool_;
  }

  void SetLabels(std::vector<std::string> labels) {
    std::lock_guard lk(mu_);
    labels_ = std::move(labels);
  }

  state::testing::TempDir dir_;
  Config config_;
  std::optional<Client> client_;
  std::unique_ptr<testing::Agent> agent_;
  std::string agent_addr_;
  std::atomic<int> builds_{0};
  std::atomic<int> fresh_{0};
  // An increase stands for a resume seen by the pool's clock sample; the watcher retires an entry
  // when this moves.
  std::atomic<uint64_t> generation_{0};
  FakeClock clock_;
  std::mutex mu_;
  std::string binding_ = "local:test";
  std::optional<std::vector<std::string>> labels_;
  // Declared last so that it is destroyed first: the pool's threads use the clock, mutex and
  // counters above through the captured fixture pointer.
  std::optional<SessionPool> pool_;
};

// Diagnostic is what poolEligible asks for; without it no parent is kept. File transfer is left
// out on purpose of the refusal test, which relies on it being denied.
const state::Permission kShell = [] {
  state::Permission p;
  p.Diagnostic = true;
  p.Shell = true;
  return p;
}();

// Fills a parent to kMaxLogicalStreams, then checks that slots return exactly once by each way of
// ending a stream: closing, closing again, and the end of its context.
TEST_F(PoolTest, EightStreamsShareOneParentAndSlotsComeBackOnce) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SessionPool& pool = MakePool(DeviceSeams());
  std::vector<SecureSession> open;
  for (int i = 0; i < kMaxLogicalStreams; i++) {
    auto s = pool.open(Bounded(), *client_, "shell");
    ASSERT_TRUE(s) << i << ": " << s.error().Message();
    EXPECT_EQ(s->Info.StreamType, "shell");
    EXPECT_EQ(s->Info.Transport, "relay-wss");
    EXPECT_EQ(s->Info.PathState, "relay");
    EXPECT_EQ(s->Info.PathReason, "agent-direct-disabled");
    // A logical stream authenticates again and so has a session ID of its own; ParentSessionID
    // names the carrier it shares.
    EXPECT_FALSE(s->Info.ParentSessionID.empty());
    EXPECT_NE(s->Info.SessionID, s->Info.ParentSessionID);
    open.push_back(std::move(*s));
  }
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(pool.ActiveStreams(), 8);
  // With all eight slots taken the ninth open is refused at once. The pool neither waits for a
  // slot nor builds a second parent for the same binding.
  auto refused = pool.open(Bounded(), *client_, "shell");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "active logical stream limit reached");

  // Closed twice, the slot comes back once.
  EXPECT_TRUE(open[0].Close());
  EXPECT_TRUE(open[0].Close());
  EXPECT_EQ(pool.ActiveStreams(), 7);

  // A stream whose operation's context ends gives its slot back unclosed.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto again = pool.open(ctx, *client_, "diagnostic");
  ASSERT_TRUE(again) << again.error().Message();
  // A diagnostic stream takes the slot just freed on the parent that carries the shell streams:
  // the stream type does not split parents.
  EXPECT_EQ(again->Info.ParentSessionID, open[1].Info.ParentSessionID);
  EXPECT_EQ(pool.ActiveStreams(), 8);
  cancel();
  // The stream object is still alive here, so the slot can come back only through the context.
  // That may happen on another thread, hence the polling; the seven left are open[1] to open[7].
  EXPECT_TRUE(Eventually([&] { return pool.ActiveStreams() == 7; }));
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(pool.Entries(), 1u);
}

TEST_F(PoolTest, StreamTypesThePairingRefusesNeverReachTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SessionPool& pool = MakePool(DeviceSeams());
  // kShell grants no file transfer. The refusal comes from the pairing record before an entry
  // exists, so neither the build count nor the entry count moves.
  auto file = pool.open(Bounded(), *client_, "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "paired Agent does not authorize file transfer");
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_EQ(pool.Entries(), 0u);
}

// An agent without the multiplex label is asked once and then remembered as legacy for
// legacyRetryAfter; until then each open gets its own fresh session.
TEST_F(PoolTest, LegacyAgentGetsFreshSessionsUntilAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SetLabels({});
  TestSeams seams = DeviceSeams();
  seams.legacyRetryAfter = 1h;
  SessionPool& pool = MakePool(seams);
  for (int i = 0; i < 3; i++) {
    auto s = pool.open(Bounded(), *client_, "shell");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Info.ParentSessionID.empty());
    EXPECT_TRUE(s->Close());
  }
  // The first open built a relay session to learn the labels, and the other two relied on that
  // answer. All three were then served by openFresh.
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(fresh_.load(), 3);
  // Close waits for the entry's background tasks, so it has to end the hour-long legacy wait early
  // for this test to go on.
  pool.Close();

  // Once the legacy time is over the agent is asked again.
  seams.legacyRetryAfter = base::Duration::zero();
  pool_.reset();
  SessionPool& quick = MakePool(seams);
  auto first = quick.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Close());
  // The labels may change only after the legacy entry is gone; while it exists, an open would be
  // served from the remembered answer.
  ASSERT_TRUE(Eventually([&] { return quick.Entries() == 0; }));
  SetLabels({std::string(session::kCapabilityMultiplex)});
  auto pooled = quick.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(pooled) << pooled.error().Message();
  EXPECT_FALSE(pooled->Info.ParentSessionID.empty());
  // One build in the first pool, one for the legacy answer in the second, and one for the parent
  // that now carries the stream.
  EXPECT_EQ(builds_.load(), 3);
}

// Each event retires the entry; the next open builds a new parent.
TEST_F(PoolTest, WatcherRetiresEntries) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  struct Case {
    const char* name;
    std::function<void(PoolTest&)> event;
  };
  const std::vector<Case> cases = {
      {"token rotated", [](PoolTest& t) { WriteText(t.Path("token"), std::string(40, 'u')); }},
      {"wall clock stepped back", [](PoolTest& t) { t.generation_++; }},
      {"network changed",
       [](PoolTest& t) {
         std::lock_guard lk(t.mu_);
         t.binding_ = "local:other";
       }},
      {"idle interval passed", [](PoolTest& t) { t.clock_.Advance(5min); }},
      {"clock before creation", [](PoolTest& t) { t.clock_.Advance(-1s); }},
  };
  // One pool serves all cases and changed values are not put back. That works because each new
  // entry records the token, generation and network it finds, so the value of one case is the
  // baseline of the next.
  SessionPool& pool = MakePool(DeviceSeams());
  for (const Case& c : cases) {
    auto s = pool.open(Bounded(), *client_, "shell");
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_TRUE(s->Close());
    // Read after the open, which may reuse the parent left by the case before. From here the event
    // must lead to exactly one further build.
    const int builds = builds_.load();
    c.event(*this);
    EXPECT_TRUE(Eventually([&] { return pool.Entries() == 0; })) << c.name;
    auto next = pool.open(Bounded(), *client_, "shell");
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(builds_.load(), builds + 1) << c.name;
    EXPECT_TRUE(next->Close());
  }
}

TEST_F(PoolTest, AgeLimitEndsRunningStreams) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SessionPool& pool = MakePool(DeviceSeams());
  auto s = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(s) << s.error().Message();
  // Activity keeps a parent past its idle interval, not past four hours.
  clock_.Advance(10min);
  // Ten minutes exceed the five-minute idle interval, but the first stream is still open, so the
  // same parent serves this one.
  auto second = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(second);
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(second->Close());
  // The parent is now four hours and ten minutes old by the fake clock, and the open stream no
  // longer protects it.
  clock_.Advance(kMaxParentAge);
  ASSERT_TRUE(Eventually([&] { return pool.Entries() == 0; }));
  base::Bytes buf(16);
  // The retired parent took the stream down with it, so reading fails, while closing the dead
  // stream still succeeds.
  EXPECT_FALSE(s->Secure->Read(buf));
  EXPECT_TRUE(s->Close());
}

TEST_F(PoolTest, ReleasedDeviceClosesWhenItsLastStreamEnds) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SessionPool& pool = MakePool(DeviceSeams());
  const std::string instance = client_->Config().AgentInstance;
  auto s = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(s);
  // Interest withdrawn while a stream is open only marks the entry; it must not cut the stream
  // off. Interest returned before the last close clears that mark.
  pool.setDeviceInterest(instance, false);
  EXPECT_EQ(pool.Entries(), 1u);
  // Wanted again before the stream ends: the entry stays.
  pool.setDeviceInterest(instance, true);
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(pool.Entries(), 1u);

  auto t = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(t);
  pool.setDeviceInterest(instance, false);
  EXPECT_EQ(pool.Entries(), 1u);
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(Eventually([&] { return pool.Entries() == 0; }));
  // The second stream ran on the parent of the first, which shows that the entry really outlived
  // the first release.
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(PoolTest, ClosingThePoolCancelsABuild) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  TestSeams seams = DeviceSeams();
  std::atomic<bool> building{false};
  seams.relayParent = [&](const base::Context& ctx, const Client&) -> base::Result<RelayParent> {
    building = true;
    // Blocks until the context ends. The caller's own limit of 20 seconds would give a deadline
    // error, so ErrCanceled below proves that Close ended the build.
    ctx.Wait();
    return *ctx.Err();
  };
  SessionPool& pool = MakePool(seams);
  base::Result<SecureSession> result = base::Error("not run");
  std::jthread opener([&] { result = pool.open(Bounded(), *client_, "shell"); });
  // Close must come after the build has begun; earlier, there might be no entry yet for it to
  // cancel.
  ASSERT_TRUE(Eventually([&] { return building.load(); }));
  pool.Close();
  // result is written by the other thread without a lock, so it is read only after the join.
  opener.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Message();
  EXPECT_TRUE(pool.WaitTasks(10s));
}

TEST_F(PoolTest, PageReadsNeverWaitForAParentBeingBuilt) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  TestSeams seams = DeviceSeams();
  // Keeps the real build step, because the replacement assigned next calls it once stall is
  // cleared.
  const auto build = seams.relayParent;
  std::atomic<bool> stall{true};
  std::atomic<bool> stalled{false};
  seams.relayParent = [&](const base::Context& ctx, const Client& c) -> base::Result<RelayParent> {
    if (stall) {
      stalled = true;
      ctx.Wait();  // a parent that never comes, until the open gives up
      return *ctx.Err();
    }
    return build(ctx, c);
  };
  SessionPool& pool = MakePool(seams);
  const Config observer = client_->Config();
  // Without an entry for the device the state is "idle", not "checking"; the latter means that an
  // entry exists but its lock is held.
  EXPECT_EQ(pool.observeConnectionState(clock_.Now(), observer).State, "idle");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of the context, and cancel below is the only
  // thing that ends this open.
  std::jthread opener([&, ctx = ctx] { (void)pool.open(ctx, *client_, "shell"); });
  ASSERT_TRUE(Eventually([&] { return stalled.load(); }));
  // Bounded by the test's own limit, not by the stalled build.
  const auto began = base::MonoClock::now();
  const ConnectionState busy = pool.observeConnectionState(clock_.Now(), observer);
  const auto evidence = pool.cachedEvidence(clock_.Now());
  // The build never finishes by itself, so a reader that waited for the entry's lock would hang
  // here. Two seconds leaves ample room for a slow machine.
  EXPECT_LT(base::MonoClock::now() - began, 2s);
  EXPECT_EQ(busy.State, "checking");
  EXPECT_EQ(busy.Instance, observer.AgentInstance);
  // A busy entry yields the device but no session details, and cachedEvidence leaves it out
  // altogether.
  EXPECT_TRUE(busy.SessionID.empty());
  EXPECT_TRUE(evidence.empty());
  cancel();
  opener.join();

  stall = false;
  auto s = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(s) << s.error().Message();
  // A background probe may hold the entry for a moment; a page read then
  // says "checking" rather than wait, so read until it settles.
  const auto settled = [&](base::WallTime at) {
    // The time to judge by is an argument, so the age limit can be crossed for one reading without
    // moving the clock that the watcher reads. On a timeout the last state is returned, and the
    // caller's check reports it.
    ConnectionState st;
    (void)Eventually([&] {
      st = pool.observeConnectionState(at, observer);
      return st.State != "checking";
    });
    return st;
  };
  const ConnectionState connected = settled(clock_.Now());
  EXPECT_EQ(connected.State, "connected");
  // The page shows the parent's session and not the logical stream's, which has another ID.
  EXPECT_EQ(connected.SessionID, s->Info.ParentSessionID);
  EXPECT_EQ(connected.Transport, "relay-wss");
  EXPECT_EQ(connected.Profile, kSessionProofProfile);
  EXPECT_EQ(connected.Curve, kSessionCurve);
  std::map<std::string, Verification> cached;
  (void)Eventually([&] {
    cached = pool.cachedEvidence(clock_.Now());
    return !cached.empty();
  });
  ASSERT_EQ(cached.size(), 1u);
  const Verification& v = cached.begin()->second;
  EXPECT_TRUE(v.Online && v.Verified);
  EXPECT_EQ(v.SessionID, s->Info.ParentSessionID);
  EXPECT_EQ(v.PathState, "relay");
  EXPECT_EQ(v.CheckedAt, base::FormatRFC3339(clock_.Now()));

  // Display bindings: "auto" sees a relay-only entry, not the reverse.
  Config relay_only = observer;
  relay_only.TransportMode = "relay-only";
  Config automatic = observer;
  automatic.TransportMode = "auto";
  EXPECT_TRUE(sameConnectionDisplayBinding(relay_only, automatic));
  EXPECT_FALSE(sameConnectionDisplayBinding(automatic, relay_only));
  Config other = observer;
  // The connect timeout and the broker socket do not change which connection is meant, so
  // configurations differing only there share one display.
  other.ConnectTimeout = 1s;
  other.BrokerSocket = "/x";
  EXPECT_TRUE(sameConnectionDisplayBinding(other, observer));

  // Past the age limit the parent no longer counts as connected.
  EXPECT_EQ(settled(clock_.Now() + kMaxParentAge).State, "idle");
  EXPECT_TRUE(s->Close());
}

TEST_F(PoolTest, FullPoolRefusesNewKeysButDropsBlockedEntries) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  // Pipes replace the device here, since 65 real sessions would add cost and nothing to the
  // bookkeeping under test.
  PipeParents parents;
  TestSeams seams = DeviceSeams();
  // Long enough that no legacy entry expires during the test and frees a place unnoticed.
  seams.legacyRetryAfter = 1h;
  std::atomic<bool> offer_ice{false};
  seams.relayParent = [&](const base::Context&, const Client&) -> base::Result<RelayParent> {
    if (!offer_ice) return parents.Make({});  // legacy: no multiplex label
    return parents.Make({std::string(session::kCapabilityMultiplex),
                         std::string(session::kCapabilityICEQUICv1)});
  };
  seams.openFresh = [&](const base::Context&, const Client&,
                        std::string_view) -> base::Result<SecureSession> {
    auto p = TRY(parents.Make({}));
    return std::move(p.session);
  };
  // The far end of a pipe does not speak the session protocol, so authentication is replaced by a
  // record that carries just the stream type.
  seams.authenticateLogical = [](const base::Context&, const node::Local&,
                                 const state::PairingRecord&, session::Connection&,
                                 std::string_view type) -> base::Result<session::Info> {
    session::Info info;
    info.StreamType = std::string(type);
    return info;
  };
  std::atomic<int> prepared{0};
  // The probe answers once the stream it starts beside is open.
  auto [opened, mark_opened] = base::WithCancel(base::Context::Background());
  seams.prepareDirect = [&, opened = opened](const base::Context&, const Client&,
                                             const session::DiagnosticResponse&)
      -> base::Result<DirectPath> {
    prepared++;
    opened.Wait();
    // An error that is no passing interruption, so the pool blocks the entry instead of retrying.
    return base::Error("agent proof did not verify");
  };
  SessionPool& pool = MakePool(seams);
  // The address override is part of the pool's key: each number gives a separate entry, although
  // every client names the same device.
  auto with_override = [&](int i) {
    Config c = config_;
    c.RelayAddressOverrides["relay.invalid"] = "192.0.2." + std::to_string(i);
    return admincore::New(c).value();
  };
  // One entry blocked by a failed probe, 63 legacy ones.
  offer_ice = true;
  Client blocked = with_override(0);
  auto s = pool.open(Bounded(), blocked, "shell");
  // Called before the assertion, so that a failed open does not leave a probe waiting for ever and
  // hold up TearDown.
  mark_opened();
  ASSERT_TRUE(s) << s.error().Message();
  auto blocked_view = [&] {
    for (const auto& v : pool.View()) {
      if (!v.fatal.empty()) return std::optional(v);
    }
    return std::optional<SessionPool::EntryView>();
  };
  // View skips an entry whose lock is held at that moment: read it once.
  std::optional<SessionPool::EntryView> seen;
  ASSERT_TRUE(Eventually([&] {
    seen = blocked_view();
    return seen.has_value();
  }));
  EXPECT_EQ(seen->fatal,
            "optional path authentication/protocol failed closed: agent proof did not verify");
  EXPECT_EQ(seen->pathState, "blocked");
  // A blocked entry is not probed again.
  EXPECT_EQ(prepared.load(), 1);
  // Its stream ended with it.
  base::Bytes one(1);
  EXPECT_FALSE(s->Secure->Read(one));
  offer_ice = false;
  // Entries 1 to 63 together with the blocked one make 64, which is kMaxPoolEntries.
  for (int i = 1; i < 64; i++) {
    auto o = pool.open(Bounded(), with_override(i), "shell");
    ASSERT_TRUE(o) << i << ": " << o.error().Message();
  }
  EXPECT_EQ(pool.Entries(), 64u);
  // The blocked entry gives way to a new key.
  auto fresh = pool.open(Bounded(), with_override(64), "shell");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // The count is unchanged because one entry left as one came: a full pool drops a dead entry
  // before it refuses a new key.
  EXPECT_EQ(pool.Entries(), 64u);
  EXPECT_FALSE(blocked_view());
  // Now all 64 entries are live legacy ones, so nothing can be dropped and the new key is refused.
  auto full = pool.open(Bounded(), with_override(65), "shell");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "secure connection pool is full");
  // Existing bindings still open.
  auto existing = pool.open(Bounded(), with_override(3), "shell");
  EXPECT_TRUE(existing) << existing.error().Message();
}

TEST_F(PoolTest, BackoffGrowsWithJitterAndCaps) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  for (bool max_jitter : {false, true}) {
    TestSeams seams = DeviceSeams();
    seams.jitter = [max_jitter](base::Duration n) {
      // The jitter is drawn from the half-open range [0, n), so the largest value allowed is one
      // nanosecond below n.
      return max_jitter ? n - 1ns : base::Duration::zero();
    };
    SessionPool pool(std::make_shared<TestOpener>(seams), seams);
    // Built by hand and never put in the pool's map, so no watcher touches it and retry can be
    // called step by step.
    poolEntry e(*client_, "k");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    e.ctx = ctx;
    e.cancel = cancel;
    // The delay doubles from 30 seconds. The fifth step would be 480 and is capped at 300, where
    // it stays.
    const std::vector<base::Duration> base = {30s, 60s, 120s, 240s, 300s, 300s};
    for (base::Duration want : base) {
      e.retry(pool, {}, "direct-unreachable");
      const base::Duration wait = e.nextProbe - clock_.Now();
      // Jitter adds up to a fifth of the delay, and the cap applies to the sum. For 30 seconds the
      // highest wait is 36 seconds less a nanosecond; for 300 it would be almost 360 and stays
      // 300.
      const base::Duration high = std::min<base::Duration>(300s, want + want / 5 - 1ns);
      EXPECT_EQ(wait, max_jitter ? high : want) << want.count();
      EXPECT_EQ(e.pathState, "relay");
      EXPECT_EQ(e.reason, "direct-unreachable");
    }
    cancel();
  }
}

// A probe's outcome, the stream it started beside staying up unless the
// optional path itself failed.
TEST_F(PoolTest, ProbeOutcomes) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  // The multiplex label allows a parent and the ICE label gives the pool a path to probe; both are
  // needed for a probe to start.
  SetLabels({std::string(session::kCapabilityMultiplex),
             std::string(session::kCapabilityICEQUICv1)});
  struct Case {
    const char* name;
    std::function<base::Result<DirectPath>(const base::Context&)> prepare;
    std::string state, reason, fatal;
  };
  const base::Error proof("agent proof did not verify");
  const std::vector<Case> cases = {
      {"off link", [](const base::Context&) -> base::Result<DirectPath> {
         return DirectPath{std::nullopt, "direct-off-link"};
       }, "relay", "direct-off-link", ""},
      {"probe's carrier closed",
       [](const base::Context&) -> base::Result<DirectPath> {
         return base::Errorf("read diagnostic: %w", base::ErrClosed);
       },
       "relay", "direct-discovery-unreachable", ""},
      {"budget spent, then any failure",
       [](const base::Context& ctx) -> base::Result<DirectPath> {
         // Waits out the probe's budget, then returns an error that would block the entry if it
         // came earlier. Once the probe's own context has ended, the failure counts as unreachable
         // and the relay stays.
         ctx.Wait();
         return base::Error("tls handshake: protocol error: alert");
       },
       "relay", "direct-discovery-unreachable", ""},
      {"offer expired",
       [](const base::Context&) -> base::Result<DirectPath> {
         return base::Errorf("validate: %w", transport::directtcp::ErrDirectOfferExpired);
       },
       "relay", "direct-offer-expired", ""},
      {"proof failed", [proof](const base::Context&) -> base::Result<DirectPath> { return proof; },
       "blocked", "direct-probing",
       "optional path authentication/protocol failed closed: agent proof did not verify"},
  };
  for (const Case& c : cases) {
    // The probe answers once the stream it starts beside is open.
    auto [opened, mark_opened] = base::WithCancel(base::Context::Background());
    TestSeams seams = DeviceSeams();
    // Only this case waits for the budget to end, so only it gets a short one; the others keep the
    // default and cannot run out by accident.
    if (std::string_view(c.name).starts_with("budget")) seams.probeBudget = 50ms;
    // Holds c by reference, which is why the pool is closed and reset before the loop moves on to
    // the next case.
    seams.prepareDirect = [&c, opened = opened](const base::Context& ctx, const Client&,
                                                const session::DiagnosticResponse&) {
      opened.Wait();
      return c.prepare(ctx);
    };
    SessionPool& pool = MakePool(seams);
    auto s = pool.open(Bounded(), *client_, "shell");
    mark_opened();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    // The probe starts beside the open and is held at the latch, so the stream's record still
    // shows "probing" whatever the outcome will be.
    EXPECT_EQ(s->Info.PathState, "probing") << c.name;
    // The look that saw the entry settle is the one checked: an entry
    // whose lock is held at a look is left out of that view.
    SessionPool::EntryView v;
    ASSERT_TRUE(Eventually([&] {
      auto view = pool.View();
      if (view.size() != 1 || view[0].pathState == "probing") return false;
      v = view[0];
      return true;
    })) << c.name;
    EXPECT_EQ(v.pathState, c.state) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.fatal, c.fatal) << c.name;
    base::Bytes buf(1);
    if (c.fatal.empty()) {
      // The stream on the relay parent is untouched.
      ASSERT_TRUE(s->Secure->SetDeadline(base::MonoClock::now() + 50ms));
      // A healthy stream is silent and runs into its 50 ms deadline. A stream that had been torn
      // down would fail with another error, so the kind of error tells the two apart.
      auto r = s->Secure->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << c.name;
    } else {
      EXPECT_FALSE(s->Secure->Read(buf)) << c.name;
    }
    EXPECT_TRUE(s->Close());
    pool.Close();
    pool_.reset();
  }
}

TEST_F(PoolTest, ProbeSchedule) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  SetLabels({std::string(session::kCapabilityMultiplex),
             std::string(session::kCapabilityICEQUICv1)});
  PipeParents parents;
  std::atomic<int> prepared{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // Guarded by gate_mu. While set, a probe stays inside prepareDirect until the test opens the
  // gate.
  bool hold = false;
  TestSeams seams = DeviceSeams();
  seams.prepareDirect = [&](const base::Context& ctx, const Client&,
                            const session::DiagnosticResponse&) -> base::Result<DirectPath> {
    prepared++;
    std::unique_lock lk(gate_mu);
    if (!hold) return DirectPath{std::nullopt, "udp-unreachable"};
    gate_cv.wait(lk, [&] { return !hold || ctx.Done(); });
    // Returns a usable direct session even when interest was withdrawn in the meantime, so the
    // pool has something it must discard.
    auto direct = TRY(parents.Make({std::string(session::kCapabilityMultiplex)}));
    direct.session.Info.Transport = "direct-tcp";
    return DirectPath{std::move(direct.session), "direct-ready"};
  };
  SessionPool& pool = MakePool(seams);
  // The reason is read from the look that saw the entry settle: an entry
  // whose lock is held at a look is left out of that view.
  std::string reason;
  auto settled = [&] {
    return Eventually([&] {
      auto v = pool.View();
      if (v.size() != 1 || v[0].pathState != "relay") return false;
      reason = v[0].reason;
      return true;
    });
  };
  auto s = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_EQ(reason, "udp-unreachable");

  // The watcher starts the next probe once the back-off has passed, with a
  // refreshed discovery; one that newly names ICE version 3 ends the short
  // probe so the next runs with the longer budget.
  SetLabels({std::string(session::kCapabilityMultiplex),
             std::string(session::kCapabilityICEQUICv3)});
  const int builds = builds_.load();
  // Just past the first back-off of 30 seconds, which is exact because the jitter is zero.
  clock_.Advance(31s);
  // The refreshed discovery builds one more relay session to ask the agent again, which is how the
  // new labels are learned.
  ASSERT_TRUE(Eventually([&] { return builds_.load() == builds + 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(reason, "direct-discovery-updated");
  // The probe ended on seeing the new label, before it prepared a path, so the count has not
  // moved.
  EXPECT_EQ(prepared.load(), 1);

  // Released while a probe prepares a path: the path is discarded, and once
  // wanted again the entry probes again.
  {
    std::lock_guard lk(gate_mu);
    hold = true;
  }
  // Passes the second back-off step of 60 seconds. The gate was shut first, so the probe this
  // starts cannot slip through.
  clock_.Advance(73s);
  // The count rises before the gate is reached, so at 2 the probe is at the gate or about to be,
  // and the release below falls within it.
  ASSERT_TRUE(Eventually([&] { return prepared.load() == 2; }));
  pool.setDeviceInterest(client_->Config().AgentInstance, false);
  {
    std::lock_guard lk(gate_mu);
    hold = false;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(settled());
  // The open stream keeps the released entry in the map; only the prepared path was given up, and
  // the state is back to "relay".
  EXPECT_EQ(pool.Entries(), 1u);
  pool.setDeviceInterest(client_->Config().AgentInstance, true);
  // The longest possible back-off, so the next probe is due whatever the current delay is. It also
  // equals the idle interval, which the open stream keeps from retiring the entry.
  clock_.Advance(kProbeMaxBackoff);
  EXPECT_TRUE(Eventually([&] { return prepared.load() == 3; }));
  EXPECT_TRUE(s->Close());
}

TEST_F(PoolTest, RelayOnlyNeverProbes) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  config_.TransportMode = "relay-only";
  // The client is rebuilt because the one made by Pair still has the earlier transport mode.
  client_.emplace(admincore::New(config_).value());
  SetLabels({std::string(session::kCapabilityMultiplex),
             std::string(session::kCapabilityICEQUICv3)});
  std::atomic<int> prepared{0};
  TestSeams seams = DeviceSeams();
  seams.prepareDirect = [&](const base::Context&, const Client&,
                            const session::DiagnosticResponse&) -> base::Result<DirectPath> {
    prepared++;
    return DirectPath{std::nullopt, "udp-unreachable"};
  };
  SessionPool& pool = MakePool(seams);
  auto s = pool.open(Bounded(), *client_, "shell");
  ASSERT_TRUE(s);
  // The labels would allow a probe, yet the stream is reported as "relay" from the start and never
  // as "probing".
  EXPECT_EQ(s->Info.PathState, "relay");
  EXPECT_EQ(prepared.load(), 0);
  EXPECT_TRUE(s->Close());
}

// Wrapping does not hide a cause, and a joined error is an interruption only if each part is one:
// end of stream with a cancellation passes, end of stream with a proof failure does not. An
// unrecognised error counts as a failure, which blocks the entry rather than retrying.
TEST(OptionalPathInterrupted, TellsHiccupsFromFailures) {
  struct Case {
    const char* name;
    base::Error err;
    bool interrupted;
  };
  const base::Error proof("agent proof did not verify");
  const std::vector<Case> cases = {
      {"canceled", base::ErrCanceled, true},
      {"deadline", base::Errorf("probe: %w", base::ErrContextDeadline), true},
      {"i/o timeout", base::ErrDeadlineExceeded, true},
      {"offer expired", transport::directtcp::ErrDirectOfferExpired, true},
      {"relay dial", base::Error("dial tcp: refused").Tagged(ErrRelayDial), true},
      {"direct dial", base::Error("dial tcp: refused").Tagged(ErrDirectDial), true},
      {"probe's own carrier closed", base::Errorf("read: %w", base::ErrClosed), true},
      {"end of stream", base::ErrEOF, true},
      {"reset", base::ErrConnReset, true},
      {"joined hiccups", base::Join(base::ErrEOF, base::ErrCanceled), true},
      {"joined with a failure", base::Join(base::ErrEOF, proof), false},
      {"proof failure", base::Errorf("dual-identity session failed closed: %w", proof), false},
      {"listener changed", ErrPathChanged, false},
      {"QUIC without multiplex", ErrQUICNoMultiplex, false},
      {"plain", base::Error("something"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionalPathInterrupted(c.err), c.interrupted) << c.name;
  }
}

TEST(CarrierNetworkFingerprint, BindsToTheInterfaceHoldingTheAddress) {
  const carrierInterface en0{"en0", "up|broadcast|multicast|running", {"192.0.2.10/24"}};
  const carrierInterface en1{"en1", "up|broadcast|running", {"198.51.100.7/24", "fe80::1/64"}};
  // Has no "up" flag, so it is ignored even where it holds the address asked for.
  const carrierInterface down{"en2", "broadcast", {"203.0.113.5/24"}};
  auto sha = [](std::string_view text) {
    return base::HexEncode(tls::cryptoutil::Sha256(
        base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  };
  auto local = carrierNetworkFingerprint("192.0.2.10:51000", {en0, en1, down});
  ASSERT_TRUE(local) << local.error().Message();
  // The hashed text is the scope, name, flags and address with its prefix length, joined by
  // colons. The port is left out: 51000 here and 1 below give the same result.
  EXPECT_EQ(*local, "local:" + sha("local:en0:up|broadcast|multicast|running:192.0.2.10/24"));
  // IPv4-mapped counts as IPv4.
  EXPECT_EQ(carrierNetworkFingerprint("[::ffff:192.0.2.10]:1", {en0}).value(), *local);

  // A specific address that no running interface holds is an error; it does not fall back to the
  // fingerprint over all interfaces.
  auto gone = carrierNetworkFingerprint("192.0.2.10:51000", {en1, down});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "authenticated carrier local interface is unavailable");
  EXPECT_FALSE(carrierNetworkFingerprint("203.0.113.5:1", {down}));

  // Without a specific address each address of each running interface becomes one item, so en1
  // appears twice. The items are put in order, which the next check shows by passing en1 before
  // en0.
  const std::string all =
      "all:" + sha("all:en0:up|broadcast|multicast|running:192.0.2.10/24|"
                   "en1:up|broadcast|running:198.51.100.7/24|en1:up|broadcast|running:fe80::1/64");
  EXPECT_EQ(carrierNetworkFingerprint("0.0.0.0:0", {en1, en0, down}).value(), all);
  // A missing local address is treated like the unspecified 0.0.0.0.
  EXPECT_EQ(carrierNetworkFingerprint(std::nullopt, {en0, en1, down}).value(), all);
}

// Random open, close and cancel cycles from many threads over pipe parents:
// every slot, entry and task is accounted for at the end.
TEST_F(PoolTest, NoLeakUnderConcurrentOpenCloseCancel) {
  ASSERT_NO_FATAL_FAILURE(Pair(kShell));
  PipeParents parents;
  TestSeams seams = DeviceSeams();
  seams.relayParent = [&](const base::Context&, const Client&) {
    // No ICE label, so no probes run and each task counted at the end belongs to the entry's own
    // upkeep.
    return parents.Make({std::string(session::kCapabilityMultiplex)});
  };
  seams.authenticateLogical = [](const base::Context& ctx, const node::Local&,
                                 const state::PairingRecord&, session::Connection&,
                                 std::string_view type) -> base::Result<session::Info> {
    // Mimics the real step, which fails under an ended context; otherwise a cancelled open could
    // pass as authenticated.
    if (auto err = ctx.Err()) return *err;
    session::Info info;
    info.StreamType = std::string(type);
    return info;
  };
  SessionPool& pool = MakePool(seams);
  // Each thread holds at most one stream at a time, so 16 threads compete for 8 slots and can run
  // into the stream limit.
  constexpr int kThreads = 16;
  constexpr int kCycles = 10'000;
  std::atomic<int> next{0};
  std::atomic<int> opened{0};
  std::atomic<int> limited{0};
  std::atomic<int> canceled{0};
  const auto until = base::MonoClock::now() + 120s;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Fixed seeds make each thread's sequence of kinds repeatable; the interleaving between
      // threads still varies.
      std::mt19937 rng(1234 + t);
      while (next.fetch_add(1) < kCycles && base::MonoClock::now() < until) {
        const int kind = static_cast<int>(rng() % 4);
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        if (kind == 3) cancel();  // ended before the open
        auto s = pool.open(ctx, *client_, "shell");
        if (!s) {
          // Hitting the limit and being cancelled are the only refusals expected. Anything else
          // means that the pool broke under load.
          if (base::Is(s.error(), ErrStreamLimit)) {
            limited++;
          } else if (base::Is(s.error(), base::ErrCanceled)) {
            canceled++;
          } else {
            ADD_FAILURE() << s.error().Message();
          }
          continue;
        }
        opened++;
        switch (kind) {
          case 0:
            EXPECT_TRUE(s->Close());
            break;
          case 1:  // the context ends, no close
            // The stream object is dropped right after, at the end of the iteration, so the
            // context's end and the destructor race to release the slot. It must still come back
            // exactly once.
            cancel();
            break;
          default:  // closed twice
            base::IgnoreError(s->Close());
            base::IgnoreError(s->Close());
        }
      }
    });
  }
  // Destroying the threads joins them, so from here the counters are final and no open is under
  // way.
  threads.clear();
  EXPECT_GE(next.load(), kCycles) << "cycles did not finish in time";
  EXPECT_GT(opened.load(), 0);
  EXPECT_TRUE(Eventually([&] { return pool.ActiveStreams() == 0; }));
  // All threads used the same client, so all cycles went through a single key.
  EXPECT_EQ(pool.Entries(), 1u);
  pool.Close();
  EXPECT_EQ(pool.Entries(), 0u);
  // The tasks must finish as well as the entries vanish: an entry gone from the map could still
  // have a watcher running.
  EXPECT_TRUE(pool.WaitTasks(10s));
  EXPECT_EQ(pool.LiveTasks(), 0u);
}

}  // namespace
}  // namespace quarrix::admincore
