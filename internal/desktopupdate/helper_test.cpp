#include "internal/desktopupdate/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/json.h"
#include "internal/desktopupdate/recover.h"
#include "internal/desktopupdate/test_products.h"
#include "internal/platform/launch/double.h"
#include "internal/platform/procinfo/double.h"

namespace quarrix::desktopupdate {
namespace {

namespace fs = std::filesystem;
using platform::launch::Opening;
using testing::kChanged;
using testing::kCLI;
using testing::kProductPaths;
using testing::kSorvane;
using testing::kSorvenet;
using testing::MakeApp;
using testing::MakeCLI;
using testing::MakePayload;
using testing::Output;
using testing::Put;
using testing::Slurp;
using testing::Snapshot;

const std::string kStillRunning =
    "candidate is still running; close it before recovery; no task was canceled";
const std::string kLate = "startup acknowledgement arrived late; rollback refused";

// A process id that no process holds: a child that has ended and been reaped.
pid_t GonePID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A child that stays alive until it is killed.
pid_t StartIdleChild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  return pid;
}

// The update helper on real sealed products at their real paths, its
// waits on a clock of the test's own. An installed console 1.0.0 (bundle
// and program), a downloaded and verified 2.0.0 in the job.
class HelperTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!kProductPaths) GTEST_SKIP() << "needs root and a mount namespace";
#ifndef QUARRIX_RELEASE_TEST_PRIVATE_KEY
    GTEST_SKIP() << "needs a build with a test release key";
#endif
    for (const char* dir : {"/Applications", "/usr/local/bin"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    job_ = root_.NewJob("job-" + std::to_string(++jobs_));
    candidate_ = MakePayload(job_ + "/payload", "2.0.0");
    new_app_ = Snapshot(job_ + "/payload/Sorvenet.app");
    new_cli_ = Snapshot(job_ + "/payload/quarrix");
    Put(job_ + "/kit.zip", "kit", 0600);
#ifdef QUARRIX_RELEASE_TEST_PRIVATE_KEY
    Put(job_ + "/channel.json", testing::SignedFeed(candidate_, *Digest(job_ + "/kit.zip")), 0600);
#endif
    InstallOld(kSorvenet);
    plan_ = Plan{.App = kSorvenet,
                 .PID = GonePID(),
                 .Action = "install",
                 .PreviousApp = *Digest(appBinary(kSorvenet)),
                 .PreviousCLI = *Digest(kCLI)};
    opener_ = std::make_unique<platform::launch::RecordingOpener>();
    trial_ = [](const std::string&) {};
    on_sleep_ = nullptr;
    trial_pid_ = 0;
    now_ = base::MonoTime{};
    slept_ = base::Duration::zero();
  }

  void InstallOld(const std::string& app, bool with_cli = true) {
    for (const auto& e : fs::directory_iterator("/Applications")) fs::remove_all(e.path());
    fs::remove(kCLI);
    MakeApp(app, "1.0.0");
    if (with_cli) MakeCLI(kCLI, "1.0.0");
    old_app_ = Snapshot(app);
    old_cli_ = Snapshot(kCLI);
  }

  void WritePlan() { ASSERT_TRUE(WriteJSON(job_ + "/plan.json", plan_).has_value()); }

  // The tools: seals checked for real; the opener records and, for a trial
  // start, runs the test's stand-in for the console on trial.
  HelperEnv Env() {
    HelperEnv env;
    opener_->OnOpen([this](const std::string&, const std::vector<std::string>& args) {
      if (!args.empty() && args[0] == kTrialFlag) trial_(args[1]);
      return base::Ok();
    });
    env.open = opener_->AsOpener();
    env.now = [this] { return now_; };
    env.sleep = [this](base::Duration d) {
      now_ += d;
      slept_ += d;
      if (on_sleep_) on_sleep_();
    };
    return env;
  }

  base::Status Run() {
    WritePlan();
    return Helper(job_, Env());
  }

  // Runs the helper in a child killed when it reaches step, then checks
  // that every product path holds a whole, sealed product.
  void RunKilledAt(const std::string& step) {
    pid_t pid = ::fork();
    if (pid == 0) {
      HelperEnv env = Env();
      env.tools.failpoint = [step](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      };
      (void)Helper(job_, env);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const std::string& p : {kSorvenet, kCLI}) {
      EXPECT_TRUE(platform::codeseal::Verify(p).has_value()) << p;
    }
  }

  std::string State() {
    Transaction tx;
    if (!base::FromJSON(Slurp(job_ + "/transaction.json"), tx)) return "(none)";
    return tx.State;
  }
  std::string Result() {
    return fs::exists(job_ + "/result.json") ? Slurp(job_ + "/result.json") : "(none)";
  }

  void ExpectOld(const std::string& app = kSorvenet) {
    EXPECT_EQ(Snapshot(app), old_app_);
    EXPECT_EQ(Snapshot(kCLI), old_cli_);
  }
  void ExpectNew(const std::string& app = kSorvenet) {
    EXPECT_EQ(Snapshot(app), new_app_);
    EXPECT_EQ(Snapshot(kCLI), new_cli_);
  }

  static std::string ResultText(const std::string& error, const std::string& state) {
    return "{\n  \"error\": \"" + error + "\",\n  \"state\": \"" + state + "\"\n}\n";
  }

  testing::PrivateRoot root_;
  int jobs_ = 0;
  std::string job_;
  Candidate candidate_;
  Plan plan_;
  std::unique_ptr<platform::launch::RecordingOpener> opener_;
  std::function<void(const std::string& job)> trial_;
  std::function<void()> on_sleep_;
  pid_t trial_pid_ = 0;  // a child standing in for the console on trial
  base::MonoTime now_;
  base::Duration slept_;
  std::map<std::string, std::string> new_app_, new_cli_, old_app_, old_cli_;
};

TEST_F(HelperTest, TrialOutcomes) {
  const Opening trial{kSorvenet, {"--sorvenet-update-trial", ""}};
  const Opening reopen{kSorvenet, {}};
  struct Case {
    std::string name;
    std::function<void(HelperTest&)> arrange;
    std::string want;  // the helper's error, empty for none
    std::string state;
    bool installed;  // the new products are in place
    std::string result;
    bool reopened;
  };
  const Case cases[] = {
      {"acknowledged at once",
       [](HelperTest& t) {
         t.trial_ = [&t](const std::string& job) {
           Put(job + "/healthy", t.candidate_.AppSHA256 + "\n", 0600);
         };
       },
       "", "committed", true, "(none)", false},
      {"acknowledged after ten seconds",
       [](HelperTest& t) {
         t.on_sleep_ = [&t] {
           if (t.slept_ >= std::chrono::seconds(10) && !fs::exists(t.job_ + "/healthy")) {
             Put(t.job_ + "/healthy", t.candidate_.AppSHA256, 0600);
           }
         };
       },
       "", "committed", true, "(none)", false},
      {"never acknowledged", [](HelperTest&) {}, "", "rolled_back", false,
       ResultText("new console did not acknowledge startup", "rolled_back"), true},
      {"acknowledged by another console",
       [](HelperTest& t) {
         t.trial_ = [](const std::string& job) {
           Put(job + "/healthy", std::string(64, 'f'), 0600);
         };
       },
       kLate, "activated", true, "(none)", false},
      {"console that does not start",
       // Neither on trial nor afterwards: the reopening's error is the
       // helper's.
       [](HelperTest& t) { t.opener_->Fail("open: cannot start"); }, "open: cannot start",
       "rolled_back", false, ResultText("new console did not acknowledge startup", "rolled_back"),
       true},
      {"trial still running after the abort",
       [](HelperTest& t) {
         // This process stands in for it: alive, and started before its id
         // was written.
         t.trial_ = [](const std::string& job) {
           ASSERT_TRUE(WriteJSON(job + "/trial-pid.json", int64_t{::getpid()}).has_value());
         };
       },
       kStillRunning, "activated", true, "(none)", false},
      {"trial that exits after the abort",
       [](HelperTest& t) {
         t.trial_ = [](const std::string& job) {
           ASSERT_TRUE(WriteJSON(job + "/trial-pid.json", int64_t{GonePID()}).has_value());
         };
         t.on_sleep_ = [&t] {
           if (fs::exists(t.job_ + "/trial-abort")) Put(t.job_ + "/trial-exited", "exited", 0600);
         };
       },
       "", "rolled_back", false,
       ResultText("new console did not acknowledge startup", "rolled_back"), true},
      {"trial that says it exited a few polls before it ends",
       [](HelperTest& t) {
         t.trial_ = [&t](const std::string& job) {
           t.trial_pid_ = StartIdleChild();
           ASSERT_TRUE(WriteJSON(job + "/trial-pid.json", int64_t{t.trial_pid_}).has_value());
         };
         t.on_sleep_ = [&t, polls = 0]() mutable {
           if (!fs::exists(t.job_ + "/trial-abort") || t.trial_pid_ <= 0) return;
           Put(t.job_ + "/trial-exited", "exited", 0600);
           if (++polls == 3) {
             ::kill(t.trial_pid_, SIGKILL);
             ::waitpid(t.trial_pid_, nullptr, 0);
             t.trial_pid_ = 0;
           }
         };
       },
       "", "rolled_back", false,
       ResultText("new console did not acknowledge startup", "rolled_back"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    Put(job_ + "/healthy", candidate_.AppSHA256, 0600);  // stale: removed before the trial
    auto st = Run();
    if (trial_pid_ > 0) {  // a stand-in the helper gave up on
      ::kill(trial_pid_, SIGKILL);
      ::waitpid(trial_pid_, nullptr, 0);
      trial_pid_ = 0;
    }
    if (c.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Result(), c.result);
    EXPECT_EQ(Slurp(job_ + "/helper-ready"), "ready");
    EXPECT_EQ(Slurp(job_ + "/helper-pid.json"), std::to_string(::getpid()) + "\n");
    if (c.installed) {
      ExpectNew();
    } else {
      ExpectOld();
    }
    auto calls = opener_->Calls();
    ASSERT_GE(calls.size(), 1u);
    Opening want_trial = trial;
    want_trial.args[1] = job_;
    EXPECT_EQ(calls[0], want_trial);
    EXPECT_EQ(calls.size(), c.reopened ? 2u : 1u);
    if (c.reopened && calls.size() == 2) {
      EXPECT_EQ(calls[1], reopen);
    }
    // The abort is asked for whenever no acknowledgement came in time.
    EXPECT_EQ(fs::exists(job_ + "/trial-abort"), c.state != "committed");
  }
}

// The whole path with the real opener: the installed console is started
// detached on trial and acknowledges with its own digest.
TEST_F(HelperTest, RealTrialCommits) {
  HelperEnv env = Env();
  env.open = platform::launch::Open;
  env.now = [] { return base::MonoClock::now(); };
  env.sleep = nullptr;
  WritePlan();
  auto st = Helper(job_, env);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(State(), "committed");
  EXPECT_EQ(Slurp(job_ + "/healthy"), candidate_.AppSHA256);
  ExpectNew();
  EXPECT_EQ(Output(appBinary(kSorvenet)), "console 2.0.0\n");
}

TEST_F(HelperTest, PlanShapes) {
  // An empty app is the default bundle; an empty previous_cli leaves the
  // program alone, even one installed after the plan was written.
  plan_.App = "";
  plan_.PreviousCLI = "";
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(Snapshot(kSorvenet), new_app_);
  EXPECT_EQ(Snapshot(kCLI), old_cli_);
  EXPECT_EQ(State(), "committed");

  // The other accepted name takes the payload's bundle under its own name.
  SetUp();
  InstallOld(kSorvane);
  plan_.App = kSorvane;
  plan_.PreviousApp = *Digest(appBinary(kSorvane));
  plan_.PreviousCLI = *Digest(kCLI);  // sealed anew: each seal signs afresh
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  ASSERT_TRUE(Run().has_value());
  ExpectNew(kSorvane);
  EXPECT_FALSE(fs::exists(kSorvenet));
}

// Every refusal before "helper-ready" leaves the products and the job's
// transaction as they were, and the console, which waits for the marker,
// reports that the helper did not validate the package.
TEST_F(HelperTest, RefusalsBeforeReadyMoveNothing) {
  struct Case {
    std::string name;
    std::function<void(HelperTest&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"process id not above 1", [](HelperTest& t) { t.plan_.PID = 1; }, "invalid update plan"},
      {"unknown action", [](HelperTest& t) { t.plan_.Action = "upgrade"; }, "invalid update plan"},
      {"bundle elsewhere", [](HelperTest& t) { t.plan_.App = "/Applications/Other.app"; },
       "invalid update application destination"},
      {"installed bundle changed since the plan",
       [](HelperTest& t) { t.plan_.PreviousApp = std::string(64, '0'); }, kChanged},
      {"installed program reached through a link",
       [](HelperTest&) {
         fs::rename(kCLI, "/usr/local/bin/quarrix-real");
         fs::create_symlink("/usr/local/bin/quarrix-real", kCLI);
       },
       "update path contains a symlink"},
      {"feed signed by another key",
       [](HelperTest& t) {
         std::string doc = Slurp(t.job_ + "/channel.json");
         doc[doc.find("\"signature\":\"") + 14] ^= 1;
         Put(t.job_ + "/channel.json", doc, 0600);
       },
       ""},
      {"kit differs from the feed", [](HelperTest& t) { Put(t.job_ + "/kit.zip", "kix", 0600); },
       kChanged},
      {"payload bundle differs from the feed",
       [](HelperTest& t) {
         std::ofstream(t.job_ + "/payload/Sorvenet.app/Contents/MacOS/Quarrix", std::ios::app)
             << "#";
       },
       kChanged},
      {"payload bundle unsealed",
       [](HelperTest& t) { Put(t.job_ + "/payload/Sorvenet.app/Contents/extra", ""); },
       "update code signature rejected: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    auto before_app = Snapshot(kSorvenet), before_cli = Snapshot("/usr/local/bin");
    auto st = Run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_FALSE(fs::exists(job_ + "/helper-ready"));
    EXPECT_FALSE(fs::exists(job_ + "/transaction.json"));
    EXPECT_EQ(Snapshot(kSorvenet), before_app);
    EXPECT_EQ(Snapshot("/usr/local/bin"), before_cli);
    EXPECT_TRUE(opener_->Calls().empty());
  }

  // A plan that does not decode, and a job outside the update root.
  SetUp();
  Put(job_ + "/plan.json", "{\"pid\": 5, \"action\": \"install\", \"extra\": 1}", 0600);
  EXPECT_FALSE(Helper(job_, Env()).has_value());
  EXPECT_FALSE(fs::exists(job_ + "/helper-pid.json"));
  EXPECT_EQ(Helper("/tmp/job-x", Env()).error().Message(), "invalid update job");
}

TEST_F(HelperTest, WaitsForTheConsoleToQuit) {
  // The console is this process: alive, and started before its plan.
  plan_.PID = ::getpid();
  auto st = Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "console still running; update canceled without replacement");
  EXPECT_EQ(slept_, kConsoleExitLimit);
  EXPECT_TRUE(fs::exists(job_ + "/helper-ready"));
  EXPECT_FALSE(fs::exists(job_ + "/transaction.json"));
  ExpectOld();

  // It quits after a few polls: the install goes on.
  SetUp();
  plan_.PID = ::getpid();
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  platform::procinfo::FakeProcesses procs;
  HelperEnv env = Env();
  env.starts = procs.Starts();
  env.sleep = [&](base::Duration d) {
    now_ += d;
    // From the third poll on, whoever holds the id started after the plan.
    if (now_ - base::MonoTime{} >= 3 * kConsoleExitPoll) {
      procs.SetStart(::getpid(), std::chrono::system_clock::now() + std::chrono::hours(1));
    }
  };
  WritePlan();
  ASSERT_TRUE(Helper(job_, env).has_value());
  EXPECT_EQ(State(), "committed");
}

TEST_F(HelperTest, RollbackPlans) {
  // Install and commit, then roll back with a plan of the new console.
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  ASSERT_TRUE(Run().has_value());
  ASSERT_EQ(State(), "committed");
  plan_ = Plan{.App = kSorvenet,
               .PID = GonePID(),
               .Action = "rollback",
               .PreviousApp = *Digest(appBinary(kSorvenet)),
               .PreviousCLI = *Digest(kCLI)};
  opener_ = std::make_unique<platform::launch::RecordingOpener>();
  auto st = Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(State(), "rolled_back");
  ExpectOld();
  EXPECT_EQ(Result(), "(none)");
  EXPECT_EQ(opener_->Calls(), (std::vector<Opening>{{kSorvenet, {}}}));

  // A rollback plan for the other bundle name is refused before anything
  // moves; a failed rollback stores its result and reopens the console.
  struct Case {
    std::string name;
    std::function<void(HelperTest&)> arrange;
    std::string want;
    bool result;
  };
  const Case cases[] = {
      {"other bundle",
       [](HelperTest& t) {
         MakeApp(kSorvane, "3.0.0");
         t.plan_.App = kSorvane;
         t.plan_.PreviousApp = *Digest(appBinary(kSorvane));
       },
       "rollback belongs to a different installation", true},
      {"backup changed",
       [](HelperTest& t) {
         Transaction tx;
         ASSERT_TRUE(base::FromJSON(Slurp(t.job_ + "/transaction.json"), tx).has_value());
         std::ofstream(tx.CLIBackup, std::ios::app) << "x";
       },
       kChanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
    ASSERT_TRUE(Run().has_value());
    plan_.Action = "rollback";
    plan_.PID = GonePID();
    plan_.PreviousApp = *Digest(appBinary(kSorvenet));
    plan_.PreviousCLI = *Digest(kCLI);
    c.arrange(*this);
    opener_ = std::make_unique<platform::launch::RecordingOpener>();
    auto before = Snapshot("/Applications");
    st = Run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(State(), "committed");
    EXPECT_EQ(Result(), ResultText(c.want, "failed"));
    EXPECT_EQ(Snapshot("/Applications"), before);
    EXPECT_EQ(opener_->Calls(), (std::vector<Opening>{{plan_.App, {}}}));
  }
}

// An install plan run again once its console is gone, after the helper
// that ran it first was killed.
TEST_F(HelperTest, RunAgainAfterAKilledHelper) {
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  // The first helper got as far as "activated".
  Transaction tx;
  auto verify = [](const std::string&, const Candidate&) { return base::Ok(); };
  ASSERT_TRUE(
      Install(job_, job_ + "/payload", kSorvenet, kCLI, verify, candidate_, tx).has_value());
  auto st = Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(State(), "rolled_back");
  ExpectOld();
  EXPECT_EQ(opener_->Calls(), (std::vector<Opening>{{kSorvenet, {}}}));
  EXPECT_FALSE(fs::exists(job_ + "/helper-ready"));

  // Committed: not undone; the installed bundle no longer matches the plan.
  SetUp();
  trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
  ASSERT_TRUE(Run().has_value());
  ASSERT_EQ(State(), "committed");
  st = Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kChanged);
  ExpectNew();
}

// Recovery at a normal start, with an install stopped at "activated" and
// the update record naming its job.
class RecoverTest : public HelperTest {
 public:
  void SetUp() override {
    HelperTest::SetUp();
    if (IsSkipped()) return;
    auto verify = [](const std::string&, const Candidate&) { return base::Ok(); };
    Transaction tx;
    ASSERT_TRUE(
        Install(job_, job_ + "/payload", kSorvenet, kCLI, verify, candidate_, tx).has_value());
    Record("{\n  \"minimum\": 102,\n  \"job\": \"" + job_ + "\"\n}\n");
    logs_.clear();
    procs_ = std::make_unique<platform::procinfo::FakeProcesses>();
  }
  void Record(const std::string& text) {
    Put(root_.Config() + "/quarrix/updates/state.json", text, 0600);
  }
  void EditTransaction(const std::function<void(Transaction&)>& edit) {
    Transaction tx;
    ASSERT_TRUE(base::FromJSON(Slurp(job_ + "/transaction.json"), tx).has_value());
    edit(tx);
    ASSERT_TRUE(WriteJSON(job_ + "/transaction.json", tx).has_value());
  }
  RecoverEnv Env() {
    RecoverEnv env;
    env.open = opener_->AsOpener();
    env.starts = procs_->Starts();
    env.log = [this](std::string_view line) { logs_.emplace_back(line); };
    return env;
  }

  std::unique_ptr<platform::procinfo::FakeProcesses> procs_;
  std::vector<std::string> logs_;
};

TEST_F(RecoverTest, Table) {
  const std::string recovered =
      ResultText("interrupted installation recovered before opening remote work", "rolled_back");
  struct Case {
    std::string name;
    std::function<void(RecoverTest&)> arrange;
    std::string want;  // error, or "restart" / "start" for the flag
    bool logged;
    std::string state;
  };
  const Case cases[] = {
      {"half-done install", [](RecoverTest&) {}, "restart", false, "rolled_back"},
      {"install stopped at prepared",
       [](RecoverTest& t) { t.EditTransaction([](Transaction& tx) { tx.State = "prepared"; }); },
       "restart", false, "rolled_back"},
      {"no update record",
       [](RecoverTest& t) { fs::remove(t.root_.Config() + "/quarrix/updates/state.json"); },
       "start", false, "activated"},
      {"record without a job", [](RecoverTest& t) { t.Record("{\"minimum\": 102}"); }, "start",
       false, "activated"},
      {"record of a later release",
       [](RecoverTest& t) {
         t.Record("{\"minimum\": 140, \"job\": \"" + t.job_ + "\", \"channel\": \"beta\"}");
       },
       "restart", false, "rolled_back"},
      {"record that is not JSON", [](RecoverTest& t) { t.Record("{\"job\": "); }, "start", true,
       "activated"},
      {"job that vanished", [](RecoverTest& t) { fs::rename(t.job_, t.job_ + "-gone"); }, "start",
       true, "activated"},
      {"job open to its group", [](RecoverTest& t) { ::chmod(t.job_.c_str(), 0750); }, "start",
       true, "activated"},
      {"job outside the update root",
       [](RecoverTest& t) { t.Record("{\"minimum\": 102, \"job\": \"/tmp/job-x\"}"); }, "start",
       true, "activated"},
      {"transaction that does not decode",
       [](RecoverTest& t) { std::ofstream(t.job_ + "/transaction.json", std::ios::app) << "{}"; },
       "start", true, "(none)"},
      {"transaction with a key of another release",
       [](RecoverTest& t) {
         std::string text = Slurp(t.job_ + "/transaction.json");
         text.insert(1, "\"extra\": 1,");
         Put(t.job_ + "/transaction.json", text, 0600);
       },
       "start", true, "(none)"},
      {"no transaction", [](RecoverTest& t) { fs::remove(t.job_ + "/transaction.json"); }, "start",
       false, "(none)"},
      {"committed install",
       [](RecoverTest& t) { t.EditTransaction([](Transaction& tx) { tx.State = "committed"; }); },
       "start", false, "committed"},
      {"helper at work",
       [](RecoverTest& t) {
         ASSERT_TRUE(WriteJSON(t.job_ + "/helper-pid.json", int64_t{::getpid()}).has_value());
       },
       "start", false, "activated"},
      {"helper's process id taken by a later process",
       [](RecoverTest& t) {
         ASSERT_TRUE(WriteJSON(t.job_ + "/helper-pid.json", int64_t{::getpid()}).has_value());
         t.procs_->SetStart(::getpid(), std::chrono::system_clock::now() + std::chrono::hours(1));
       },
       "restart", false, "rolled_back"},
      {"trial console still running",
       [](RecoverTest& t) {
         ASSERT_TRUE(WriteJSON(t.job_ + "/trial-pid.json", int64_t{::getpid()}).has_value());
       },
       "an update candidate is still running; close it before recovery", false, "activated"},
      {"products outside the accepted paths",
       [](RecoverTest& t) {
         t.EditTransaction([](Transaction& tx) { tx.App = "/Applications/Other.app"; });
       },
       "start", true, "activated"},
      {"transaction that cannot be read",
       [](RecoverTest& t) {
         fs::remove(t.job_ + "/transaction.json");
         fs::create_directory(t.job_ + "/transaction.json");
       },
       "start", true, "(none)"},
      {"transaction behind a link",
       [](RecoverTest& t) {
         fs::rename(t.job_ + "/transaction.json", t.job_ + "/elsewhere.json");
         fs::create_symlink(t.job_ + "/elsewhere.json", t.job_ + "/transaction.json");
       },
       "start", true, "activated"},
      {"rollback that fails",
       [](RecoverTest& t) {
         t.EditTransaction(
             [](Transaction& tx) { std::ofstream(tx.CLIBackup, std::ios::app) << "x"; });
       },
       kChanged, false, "activated"},
      {"reopening that fails",
       [](RecoverTest& t) { t.opener_->Fail("open: exec: permission denied"); },
       "open: exec: permission denied", false, "rolled_back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    const std::string job = fs::exists(job_) ? job_ : job_ + "-gone";
    auto before_app = Snapshot(kSorvenet), before_cli = Snapshot(kCLI);
    auto got = RecoverInterruptedUpdate(Env());
    if (c.want == "restart" || c.want == "start") {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want == "restart");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
    Transaction tx;
    std::string state = "(none)";
    if (base::FromJSON(Slurp(job + "/transaction.json"), tx)) state = tx.State;
    EXPECT_EQ(state, c.state);
    ASSERT_EQ(logs_.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(logs_[0].starts_with("update recovery skipped: ")) << logs_[0];
    }
    if (c.state == "rolled_back") {
      ExpectOld();
      EXPECT_EQ(Slurp(job_ + "/result.json"), recovered);
      EXPECT_EQ(opener_->Calls(), (std::vector<Opening>{{kSorvenet, {}}}));
      // The console reopened starts normally.
      opener_ = std::make_unique<platform::launch::RecordingOpener>();
      auto again = RecoverInterruptedUpdate(Env());
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again);
    } else {
      EXPECT_EQ(Snapshot(kSorvenet), before_app);
      EXPECT_EQ(Snapshot(kCLI), before_cli);
      EXPECT_TRUE(opener_->Calls().empty());
    }
  }
}

// A start that cannot find the update root has nothing to recover; it goes
// on with one line in the log.
TEST_F(RecoverTest, AnUnknownUpdateRootIsPassed) {
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  auto got = RecoverInterruptedUpdate(Env());
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "update recovery skipped: update root: path in $XDG_CONFIG_HOME is relative"});
  EXPECT_TRUE(opener_->Calls().empty());
}

// Each step of the helper where a crash can land, in order: the install's
// own steps, then the helper's, on the way to a commit and on the way to an
// abort.
const char* const kCommitSteps[] = {
    "stage:app:copied",
    "stage:cli:copied",
    "stage:app:named",
    "stage:cli:named",
    "prepared",
    "exchange:app:before",
    "exchange:app:after",
    "exchange:cli:before",
    "exchange:cli:after",
    "activated",
    "helper:ready",
    "helper:installed",
    "helper:trial-started",
    "helper:committed",
};
const char* const kAbortSteps[] = {
    "helper:aborted",         "rollback:cli:exchanged", "rollback:cli:tidied",
    "rollback:app:exchanged", "rollback:app:tidied",    "rolled_back",
};

// Killed at each step, the helper leaves products that the next normal
// start turns into the old console, or the committed new one.
TEST_F(HelperTest, KilledAtEachStepThenRecovered) {
#if !QUARRIX_UPDATE_FAILPOINTS
  GTEST_SKIP() << "needs a build with the update's failpoints";
#endif
  struct Run {
    const char* step;
    bool acknowledged;
  };
  std::vector<Run> runs;
  for (const char* step : kCommitSteps) runs.push_back({step, true});
  for (const char* step : kAbortSteps) runs.push_back({step, false});
  for (const auto& run : runs) {
    SCOPED_TRACE(run.step);
    SetUp();
    Put(root_.Config() + "/quarrix/updates/state.json",
        "{\"minimum\": 102, \"job\": \"" + job_ + "\"}", 0600);
    WritePlan();
    if (run.acknowledged) {
      trial_ = [this](const std::string& job) {
        Put(job + "/healthy", candidate_.AppSHA256, 0600);
      };
    }
    // Whatever the moment, each product path holds a whole, sealed product,
    // and the next start leaves the old console or the committed new one.
    ASSERT_NO_FATAL_FAILURE(RunKilledAt(run.step));
    opener_ = std::make_unique<platform::launch::RecordingOpener>();
    RecoverEnv recover;
    recover.open = opener_->AsOpener();
    auto got = RecoverInterruptedUpdate(recover);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (std::string_view(run.step) == "helper:committed") {
      EXPECT_FALSE(*got);
      ExpectNew();
      EXPECT_EQ(Output(appBinary(kSorvenet)), "console 2.0.0\n");
    } else {
      ExpectOld();
      EXPECT_EQ(Output(appBinary(kSorvenet)), "console 1.0.0\n");
      EXPECT_EQ(Output(kCLI), "cli 1.0.0\n");
    }
    auto again = RecoverInterruptedUpdate(recover);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
}

// The rollback of a committed install, killed at each step: every product
// path holds a whole, sealed product, the next start goes on normally (a
// committed install is not recovery's to undo), and the rollback asked again
// by whichever console runs then brings the old products back.
TEST_F(HelperTest, RollbackKilledAtEachStepCanBeAskedAgain) {
#if !QUARRIX_UPDATE_FAILPOINTS
  GTEST_SKIP() << "needs a build with the update's failpoints";
#endif
  const char* const steps[] = {
      "helper:ready",        "rollback:cli:exchanged", "rollback:cli:tidied",
      "rollback:app:exchanged", "rollback:app:tidied",  "rolled_back",
  };
  // The plan as the console running now would write it.
  auto ask = [this] {
    plan_.Action = "rollback";
    plan_.PID = GonePID();
    plan_.PreviousApp = *Digest(appBinary(kSorvenet));
    plan_.PreviousCLI = *Digest(kCLI);
    WritePlan();
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    SetUp();
    Put(root_.Config() + "/quarrix/updates/state.json",
        "{\"minimum\": 102, \"job\": \"" + job_ + "\"}", 0600);
    trial_ = [this](const std::string& job) { Put(job + "/healthy", candidate_.AppSHA256, 0600); };
    ASSERT_TRUE(Run().has_value());
    ASSERT_EQ(State(), "committed");
    ask();
    ASSERT_NO_FATAL_FAILURE(RunKilledAt(step));
    opener_ = std::make_unique<platform::launch::RecordingOpener>();
    RecoverEnv recover;
    recover.open = opener_->AsOpener();
    auto got = RecoverInterruptedUpdate(recover);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(*got);
    EXPECT_TRUE(opener_->Calls().empty());

    ask();
    auto again = Helper(job_, Env());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(State(), "rolled_back");
    ExpectOld();
    EXPECT_EQ(Output(appBinary(kSorvenet)), "console 1.0.0\n");
    EXPECT_EQ(Output(kCLI), "cli 1.0.0\n");
  }
}

}  // namespace
}  // namespace quarrix::desktopupdate
