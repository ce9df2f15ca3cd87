/*
 * Drives the client's broker road against test brokers that listen under a temporary home
 * directory. The fixture points HOME there, builds a configuration and creates the local identity;
 * tests that open streams call Pair first and then make a second client whose BrokerSocket names a
 * running broker. From there Open goes to the broker, and the tests check both the client's result
 * and the requests the broker recorded in Seen. Knobs change what a broker answers, so that one
 * kind of refusal can be provoked at a time. Control, traffic and stop calls are made without a
 * pairing.
 */
#include "internal/admincore/broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/unix_conn.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/state/test_util.h"
#include "internal/streamlife/idle.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/network/broker.h"

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

// Each call makes a new context with its own 20 seconds, so a slow step does not eat into the time
// of a later one. Only the context is taken from the returned pair.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 20s).first; }

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Path() + "/home";
    ASSERT_TRUE(base::MkdirAllPrivate(home_));
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(base::WriteFileAtomic(Path("token"), base::AsBytes(std::string(40, 't'))));
    config_.StatePath = Path("admin/state.json");
    config_.KeyDir = Path("admin/keys");
    config_.KeyStore = "file";
    config_.RelayURL = "wss://relay.invalid/v1/connect";
    config_.Route = "route";
    config_.TokenFile = Path("token");
    config_.ConnectTimeout = 5s;
    // New returns an error unless a client package has been started, so one must exist before this
    // fixture runs.
    client_.emplace(admincore::New(config_).value());
    ASSERT_TRUE(client_->InitIdentity("console", "fleet"));
  }

  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }
  std::string BrokerDir(std::string_view name) const {
    return home_ + "/.quarrix-core/" + std::string(name);
  }

  // Plays both ends of the pairing through files: bundle, request, response, confirmation,
  // receipt. Each step reads what an earlier one wrote, so the order is fixed. A failed ASSERT
  // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Pair() {
    auto [agent, secrets] = testing::NewAgentIdentity("edge", "fleet").value();
    testing::PairingDevice device(agent, secrets.Clone(), {});
    ASSERT_TRUE(node::WritePublicFile(Path("x/agent.bundle"),
                                      codec::Marshal(device.Agent()).value()));
    ASSERT_TRUE(client_->PairingRequest(Path("x/agent.bundle"), Path("x/request")));
    ASSERT_TRUE(device.RespondFile(Path("x/request"), Path("x/response"), base::WallClock::now()));
    ASSERT_TRUE(client_->PairingConfirm(Path("x/request"), Path("x/response"), Path("x/confirm")));
    ASSERT_TRUE(device.AcknowledgeFile(Path("x/confirm"), Path("x/receipt")));
    ASSERT_TRUE(client_->PairingComplete(Path("x/request"), Path("x/response"),
                                         Path("x/confirm"), Path("x/receipt")));
  }

  // Differs from client_ in the socket alone, so it works on the same state file, keys and
  // pairing. A non-empty BrokerSocket is what makes Open choose the broker.
  Client Brokered(const std::string& socket) {
    Config c = config_;
    c.BrokerSocket = socket;
    return admincore::New(c).value();
  }

  // Declared first and so destroyed last, after the client whose files lie in it.
  state::testing::TempDir dir_;
  std::string home_;
  Config config_;
  std::optional<Client> client_;
};

TEST_F(BrokerTest, PathRulesRefuseWhatAnotherUserCouldTouch) {
  auto broker = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"), {}).value();
  const std::string good = broker->SocketPath();
  EXPECT_TRUE(privateUnixBrokerPath(good, true));
  EXPECT_TRUE(privateUnixBrokerPath(BrokerDir("aaaaaaaaaaaa"), false));

  ASSERT_TRUE(base::MkdirAllPrivate(Path("open")));
  // Mode 0755 gives other users reading and searching but no writing, and that is already enough
  // for a refusal.
  ASSERT_EQ(::chmod(Path("open").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(Path("plain"), base::AsBytes(std::string("x"))));
  ASSERT_EQ(::symlink(good.c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    bool socket;
    std::string want;
  };
  const std::string unsafe = "Core IPC path has unsafe owner or permissions";
  // The plain file passes the owner and permission check and fails on its kind. The link leads to
  // the good socket but is judged by itself, and Linux reports mode 0777 for a symbolic link, so
  // it counts as unsafe before its kind matters. The last row asks for a directory where the good
  // socket lies.
  const std::vector<Case> cases = {
      {Path("open"), false, unsafe},
      {Path("plain"), true, "invalid Core IPC path type"},
      {Path("link"), true, unsafe},
      {good, false, "invalid Core IPC path type"},
  };
  for (const Case& c : cases) {
    auto st = privateUnixBrokerPath(c.path, c.socket);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.want) << c.path;
  }
  auto missing = privateUnixBrokerPath(Path("missing"), true);
  ASSERT_FALSE(missing);
  // The cause stays recognisable, so a caller can tell an absent broker from a refused path.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The same socket passed above; the changed mode alone turns the answer.
  ASSERT_EQ(::chmod(good.c_str(), 0666), 0);
  EXPECT_EQ(privateUnixBrokerPath(good, true).error().Message(), unsafe);

  // Only a Unix socket can name its peer.
  auto pipe = base::Pipe().value();
  EXPECT_EQ(sameBrokerUser(*pipe.first).error().Message(), "Core IPC has no peer credentials");
}

TEST_F(BrokerTest, ControlActionsAndAnswers) {
  // Nothing listens at this path, yet the error is about the action: the word is checked before
  // any connection is tried.
  auto restart = BrokerControl(Bounded(), "/nonexistent/core.sock", "restart");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(), "invalid Core control action");

  auto broker = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"), {.parents = 3}).value();
  auto parents = BrokerControl(Bounded(), broker->SocketPath(), "status");
  ASSERT_TRUE(parents) << parents.error().Message();
  EXPECT_EQ(*parents, 3u);
  broker->SetKnobs({.version = 2});
  auto bad = BrokerControl(Bounded(), broker->SocketPath(), "stop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid Core control response");
  // The stop arrived although its answer was rejected, so an error from BrokerControl does not
  // mean that the broker missed the request.
  ASSERT_EQ(broker->Seen().size(), 2u);
  EXPECT_EQ(broker->Seen()[0].control, "status");
  EXPECT_EQ(broker->Seen()[1].control, "stop");
}

TEST_F(BrokerTest, StreamsThroughTheBroker) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  auto broker = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"), {}).value();
  Client c = Brokered(broker->SocketPath());

  auto s = c.Open(Bounded(), "shell");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Info.StreamType, "shell");
  EXPECT_EQ(s->Info.SessionID, std::string(32, 'b'));
  EXPECT_EQ(s->Pairing.Peer.SubjectID, "edge");
  // The test broker sends stream bytes back, so reading the same four bytes shows that both
  // directions work.
  ASSERT_TRUE(base::WriteAll(*s->Secure, base::AsBytes(std::string("ping"))));
  base::Bytes back(4);
  ASSERT_TRUE(base::ReadFull(*s->Secure, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(broker->Seen().back().version, 1u);
  EXPECT_GT(broker->Seen().back().deadline, 0);

  // An idle limit goes as version 2 in whole seconds.
  auto idle = c.Open(streamlife::WithIdle(Bounded(), 90500ms), "shell");
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_TRUE(idle->Close());
  // The idle interval takes the deadline's place: the context still has its 20 second limit, yet
  // the broker is sent 0. Of 90500 ms the half second is dropped, which leaves 90.
  EXPECT_EQ(broker->Seen().back().version, 2u);
  EXPECT_EQ(broker->Seen().back().deadline, 0);
  EXPECT_EQ(broker->Seen().back().idle_seconds, 90u);

  struct Case {
    const char* name;
    testing::BrokerKnobs knobs;
    bool idle;
    std::string want;
  };
  // A broker's own error text reaches the caller unchanged. The session identifier is one
  // character short of the 32 accepted above. Version 2 is refused here because the request
  // without an idle limit went out as version 1. In the last row 90 seconds were asked and 0 came
  // back, so a broker that does not confirm the limit is not used.
  const std::vector<Case> cases = {
      {"refusal", {.error = "device busy"}, false, "device busy"},
      {"short session id", {.session_id = std::string(31, 'b')}, false,
       "Core broker returned an invalid authenticated profile"},
      {"other profile", {.profile = "weak"}, false,
       "Core broker returned an invalid authenticated profile"},
      {"other version", {.version = 2}, false, "invalid Core broker response"},
      {"idle not echoed", {.idle_seconds = 0}, true, "invalid Core broker response"},
  };
  for (const Case& k : cases) {
    broker->SetKnobs(k.knobs);
    base::Context ctx = Bounded();
    if (k.idle) ctx = streamlife::WithIdle(ctx, 90s);
    auto refused = c.Open(ctx, "shell");
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().Message(), k.want) << k.name;
  }
}

// The pairing's grant and a delegation's window are checked before the
// broker hears of the stream, with the messages of the other roads.
TEST_F(BrokerTest, TheBrokerRoadOpensOnlyWhatThePairingAllows) {
  ASSERT_NO_FATAL_FAILURE(Pair());  // diagnostics and the shell only
  auto broker = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"), {}).value();
  Client c = Brokered(broker->SocketPath());
  struct Case {
    std::string stream;
    std::string want;
  };
  // The first three types are known but not granted, each with its own message; the last is no
  // stream type at all.
  const std::vector<Case> refused = {
      {"file", "paired Agent does not authorize file transfer"},
      {"tcp-forward", "paired Agent does not authorize TCP forwarding"},
      {"owner-native", "native Owner access is not authorized; update device enrollment"},
      {"vpn", "unsupported secure stream type"},
  };
  for (const Case& k : refused) {
    auto s = c.Open(Bounded(), k.stream);
    ASSERT_FALSE(s) << k.stream;
    EXPECT_EQ(s.error().Message(), k.want) << k.stream;
  }
  EXPECT_TRUE(broker->Seen().empty());

  // The same pairing as a delegation outside its window, then inside it,
  // where a delegate still may not ask for privileged actions.
  const std::string outside = "delegated Agent authorization is outside its validity interval";
  const int64_t now = base::UnixSeconds(base::WallClock::now());
  struct Window {
    int64_t not_before, not_after;
    std::string stream;
    std::string want;
  };
  // The third row ends at now itself and must still be refused, so the end second is not part of
  // the window. The fourth row lies inside its window, which leaves the delegate rule as the only
  // ground for refusal.
  const std::vector<Window> windows = {
      {now + 3600, now + 7200, "shell", outside},
      {now - 7200, now - 1, "shell", outside},
      {now - 7200, now, "diagnostic", outside},
      {now - 60, now + 3600, "privileged-action",
       "delegated Admin cannot request privileged actions"},
  };
  // Pairings are written through this separate load of the state. The client c was made earlier
  // and still has to obey each new record at its next Open.
  node::Local local =
      node::Load(config_.StatePath, node::KeyStore("file", config_.KeyDir).value()).value();
  const state::PairingRecord direct = local.PairedPeer("agent").value();
  for (const Window& w : windows) {
    // Every row starts from the direct record, so nothing carries over from the row before.
    state::PairingRecord delegated = direct;
    delegated.AuthorizationKind = std::string(state::kAuthorizationDelegation);
    delegated.AuthorizationID = "g1";
    delegated.PairingID = "delegation:g1";
    delegated.UpdatedAtUnix = direct.UpdatedAtUnix + 1;  // a later epoch replaces the direct one
    delegated.IssuerSubject = local.Data.Local.SubjectID;
    delegated.IssuerInstance = local.Data.Local.DeviceInstanceID;
    delegated.NotBeforeUnix = w.not_before;
    delegated.NotAfterUnix = w.not_after;
    auto put = local.PutPairing(delegated);
    ASSERT_TRUE(put) << put.error().Message();
    auto s = c.Open(Bounded(), w.stream);
    ASSERT_FALSE(s) << w.stream;
    EXPECT_EQ(s.error().Message(), w.want) << w.stream;
  }
  EXPECT_TRUE(broker->Seen().empty());
  state::PairingRecord again = direct;
  // Must exceed the delegations' epoch: with a direct record at 100 they were written at 101, and
  // this one goes in at 102.
  again.UpdatedAtUnix = direct.UpdatedAtUnix + 2;
  ASSERT_TRUE(local.PutPairing(again));
  auto s = c.Open(Bounded(), "shell");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Close());
  // Just the last opening reached the broker; the eight refusals before it left no trace there.
  EXPECT_EQ(broker->Seen().size(), 1u);
}

TEST_F(BrokerTest, BrokerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
  ASSERT_NO_FATAL_FAILURE(Pair());
  // The broker runs in a child process under user 65534, which takes root to arrange.
  auto pid = testing::ForeignBroker(BrokerDir("cccccccccccc"), 65534);
  ASSERT_TRUE(pid) << pid.error().Message();
  Client c = Brokered(BrokerDir("cccccccccccc") + "/core.sock");
  auto s = c.Open(Bounded(), "shell");
  ASSERT_FALSE(s);
  // The message concerns the connected peer, not the path: the socket was acceptable and the
  // process behind it was not.
  EXPECT_EQ(s.error().Message(), "Core IPC peer belongs to another OS user");
  int status = 0;
  // Reaps the child and checks that it ended normally with status 0 rather than by a signal.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BrokerTest, TrafficSourcesAskEverySafeBroker) {
  trafficTable table("7-1");
  auto pipe = base::Pipe().value();
  // Registers a carrier for "device-t", which gives the table its local sample; it stays open
  // until the end of the test.
  auto counted = countCarrier(table, std::move(pipe.first), "device-t");
  auto good = testing::TestBroker::Start(
                  BrokerDir("aaaaaaaaaaaa"), {.traffic_source = "77-1", .traffic_sent = 9})
                  .value();
  auto silent = testing::TestBroker::Start(BrokerDir("dddddddddddd"), {}).value();
  // The link's name has the same form as the real entries, so the name alone would not keep it
  // out.
  ASSERT_EQ(::symlink(BrokerDir("aaaaaaaaaaaa").c_str(), BrokerDir("eeeeeeeeeeee").c_str()), 0);
  // Limits this loaded machine always meets; the real ones are below.
  auto samples = trafficSourcesWithin(Bounded(), table, "device-t", 10s, 10s);
  // One local sample and one from the good broker; the silent one answers without traffic and adds
  // nothing.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Source, "7-1");
  EXPECT_EQ(samples[1].Source, "77-1");
  EXPECT_EQ(samples[1].SentBytes, 9u);
  // The linked entry was not asked a second time.
  EXPECT_EQ(good->Seen().size(), 1u);

  // A broker that never answers costs its 150 ms and is left out; the
  // local sample still comes first.
  auto stalled = testing::TestBroker::Start(BrokerDir("bbbbbbbbbbbb"), {.stall = true}).value();
  const auto began = base::MonoClock::now();
  samples = TrafficSources(Bounded(), table, "device-t");
  // Far above 150 ms to allow for a loaded machine, but well below the context's 20 seconds, so
  // the context cannot be what ended the wait.
  EXPECT_LT(base::MonoClock::now() - began, 5s);
  // Under the real limits even the good broker may answer too late, so only the local sample is
  // certain.
  ASSERT_GE(samples.size(), 1u);
  EXPECT_EQ(samples[0].Source, "7-1");

  // An unsafe directory: the local sample alone; no device: nothing.
  ASSERT_EQ(::chmod(BrokerDir("").c_str(), 0755), 0);
  EXPECT_EQ(trafficSourcesWithin(Bounded(), table, "device-t", 10s, 10s).size(), 1u);
  EXPECT_EQ(trafficSourcesWithin(Bounded(), table, "nobody", 10s, 10s).size(), 0u);
  EXPECT_TRUE(counted->Close());
}

TEST_F(BrokerTest, StopReachesOnlyBrokerDirectories) {
  StopExternalBrokers(Bounded());  // no directory: nothing to do
  auto a = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"), {}).value();
  // Each entry from here on breaks one rule: upper case letters, eleven characters instead of
  // twelve, and a well-formed name that is a plain file.
  auto upper = testing::TestBroker::Start(BrokerDir("AAAAAAAAAAAA"), {}).value();
  auto short_name = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaa"), {}).value();
  ASSERT_TRUE(base::WriteFileAtomic(BrokerDir("ffffffffffff"), base::AsBytes(std::string("x"))));
  StopExternalBrokers(Bounded());
  ASSERT_EQ(a->Seen().size(), 1u);
  EXPECT_EQ(a->Seen()[0].control, "stop");
  EXPECT_TRUE(upper->Seen().empty());
  EXPECT_TRUE(short_name->Seen().empty());
}

}  // namespace
}  // namespace quarrix::admincore
