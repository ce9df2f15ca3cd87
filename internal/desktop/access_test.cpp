/*
 * Exercises the unlock gate of Access and the update seal of the core against a real App built in
 * a temporary directory. The first tests script the authentication and count prompts and started
 * checks; the trial test plays an update's job directory by writing its transaction file step by
 * step. The seal tests put one kind of work in flight at a time through AppTestPeer and try to
 * seal around it.
 */
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/aiauth/manager.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/externalai/externalai.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

const char kAuthFailed[] =
    "local-authentication-failed: authentication was cancelled, unavailable or timed out; Desktop "
    "remains locked";

// The local authentication as a script: each prompt takes the next answer.
struct AuthDouble {
  std::vector<bool> answers;
  std::atomic<int> prompts{0};
  std::function<base::Status()> Fn() {
    // The returned function keeps a pointer to this object, so the double must outlive the Access
    // that holds it.
    return [this]() -> base::Status {
      int n = prompts++;
      // A prompt beyond the end of answers counts as a refusal, so an unexpected extra prompt
      // fails instead of passing unnoticed.
      bool ok = n < static_cast<int>(answers.size()) && answers[static_cast<size_t>(n)];
      if (!ok) return base::Error(kAuthFailed);
      return base::Ok();
    };
  }
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // App fills in only the hooks left empty, so these two counters take the place of the real
    // background checks, while the other hooks with defaults keep them.
    auto made = App::NewAppWith({.configPath = dir / "config.json", .hooks = {
        .startChecks = [this](App&) { checks_started++; },
        .startDesktopUpdateChecks = [this](App&) { update_checks_started++; }}});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    app = std::move(*made);
  }
  // Declared before app, so the App is destroyed first, while its configuration directory still
  // exists.
  TempDir dir;
  std::unique_ptr<App> app;
  int checks_started = 0;
  int update_checks_started = 0;
};

// A refused prompt must leave no trace: still locked, nothing started, and the next Unlock asks
// again. Three calls to Unlock therefore make two prompts, and the checks start once.
TEST_F(AccessTest, CancelStaysLockedThenUnlockOnce) {
  AuthDouble auth{.answers = {false, true}};
  Access access(app.get(), auth.Fn());
  EXPECT_FALSE(access.IsUnlocked());
  auto locked = access.requireUnlocked();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "desktop-locked: unlock with this computer's local identity first");
  EXPECT_TRUE(base::Is(locked.error(), ErrDesktopLocked));

  auto cancelled = access.Unlock();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), kAuthFailed);
  EXPECT_FALSE(access.IsUnlocked());
  EXPECT_EQ(checks_started, 0);

  ASSERT_TRUE(access.Unlock());  // prompts again
  EXPECT_TRUE(access.IsUnlocked());
  ASSERT_TRUE(access.Unlock());  // no prompt the third time
  EXPECT_EQ(auth.prompts, 2);
  EXPECT_EQ(checks_started, 1);
  EXPECT_EQ(update_checks_started, 1);
}

// The prompt runs on its own thread and is held open by the answer promise, so the test decides
// when authentication ends.
TEST_F(AccessTest, CallsDuringThePromptWaitForIt) {
  std::promise<void> prompting, answer;
  Access access(app.get(), [&]() -> base::Status {
    // A promise can be set only once, so this callback supports a single prompt; a second would
    // throw.
    prompting.set_value();
    answer.get_future().wait();
    return base::Ok();
  });
  std::thread unlock([&] { EXPECT_TRUE(access.Unlock()); });
  prompting.get_future().wait();
  // Started while the prompt is open: each must see the outcome, never the
  // state before it.
  std::vector<std::future<bool>> calls;
  // A call may reach the lock before or after the answer is given; either way it can return only
  // once Unlock has let go, so true is the sole correct result and the test does not depend on
  // timing.
  for (int i = 0; i < 50; i++) {
    calls.push_back(std::async(std::launch::async, [&] { return access.IsUnlocked(); }));
  }
  answer.set_value();
  unlock.join();
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

// Covers both halves of a trial: the acknowledgement works while locked, and Unlock is refused
// until the transaction file says committed.
TEST_F(AccessTest, TrialStartWaitsForTheCommitAndAcknowledges) {
  AuthDouble auth{.answers = {true}};
  Access access(app.get(), auth.Fn());
  // A normal start writes nothing.
  ASSERT_TRUE(access.AcknowledgeUpdateStartup());

  const std::string job = dir / "job";
  std::filesystem::create_directories(job);
  // The first App is gone before another opens the same configuration. The Access named access
  // still points at it and must not be used from here on.
  app.reset();
  auto made = App::NewAppWith({.configPath = dir / "config.json", .updateTrial = job});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  app = std::move(*made);
  Access trial(app.get(), auth.Fn());
  // Locked, and the page acknowledges before any unlock.
  ASSERT_TRUE(trial.AcknowledgeUpdateStartup());
  // SHA-256 is 32 bytes, hence 64 hexadecimal digits, with no newline after them.
  const std::string healthy = ReadAll(job + "/healthy");
  EXPECT_TRUE(RE2::FullMatch(healthy, "[0-9a-f]{64}")) << healthy;
  struct stat st;
  ASSERT_EQ(::stat((job + "/healthy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The empty entry writes no file and so tests a missing transaction; the other two test a wrong
  // state and unreadable JSON.
  for (std::string state : {"", R"({"state":"installing"})", "not json"}) {
    if (!state.empty()) WriteMode(job + "/transaction.json", state);
    auto r = trial.Unlock();
    ASSERT_FALSE(r) << state;
    EXPECT_EQ(r.error().Message(), "update startup validation is finishing; try again shortly");
  }
  // Both Access objects share this double. Zero shows that an uncommitted trial is refused before
  // the owner is asked.
  EXPECT_EQ(auth.prompts, 0);
  WriteMode(job + "/transaction.json", R"({"state":"committed"})");
  ASSERT_TRUE(trial.Unlock());
  EXPECT_EQ(auth.prompts, 1);
}

// beginActivity returns the function that ends the activity. The seal and the count exclude each
// other: a running activity prevents sealing, and a sealed core refuses new activities without
// counting them.
TEST_F(AccessTest, GateCountsAndSeals) {
  auto done = app->core().beginActivity();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(app->core().activityCount(), 1);
  EXPECT_FALSE(app->core().sealForUpdate());  // an activity runs
  (*done)();
  (*done)();  // a second call ends nothing more
  EXPECT_EQ(app->core().activityCount(), 0);
  ASSERT_TRUE(app->core().sealForUpdate());
  auto refused = app->core().beginActivity();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "update_in_progress: console is restarting for an update; retry after restart");
  EXPECT_EQ(app->core().activityCount(), 0);
}

// Each kind of work in flight keeps the console unsealed; once it ends the
// console seals, and a sealed console does not seal twice.
TEST_F(AccessTest, TheSealWaitsForEveryKindOfWork) {
  // Builds a conversation that is busy, waiting on a tool approval, or idle when both flags are
  // false. The fixed id lets the matching off step drop it.
  auto conversation = [](bool busy, bool pending) {
    auto c = std::make_shared<aiConversation>();
    c->id = "c-seal";
    c->busy = busy;
    if (pending) c->pending = std::make_shared<aiPendingTool>();
    return c;
  };
  auto fleet = [](std::string state) {
    auto f = std::make_shared<FleetTask>();
    f->view.State = std::move(state);
    return f;
  };
  // Another thread holds the onboarding mutex, as an installation step does.
  std::promise<void> held, release;
  std::thread step;
  struct Case {
    std::string name;
    // on puts the work in flight and off ends it. With blocks false the core is expected to seal
    // even while the work is present.
    std::function<void()> on, off;
    bool blocks = true;
  };
  // Kept outside the table because the page-call case stores its end function in on and calls it
  // in off.
  std::function<void()> done;
  // An outside tool's request that waits for the owner: a write grant asks
  // before it runs a command.
  AppTestPeer::change(*app, [](DesktopConfig& c) { c.AIAuthorization.Enabled = true; });
  auto manager = app->externalAI().externalAIManager();
  ASSERT_TRUE(manager) << manager.error().Message();
  // The device's binding stands as granted: what is tested here is the
  // approval, not the device behind it.
  (*manager)->Binding = [](const aiauth::Device& d) -> base::Result<std::string> {
    return d.Binding;
  };
  const aiauth::Device device{.Subject = "web-1", .Instance = "d1", .Binding = "bind-1"};
  auto grant = (*manager)->Create("seal", "write", {device}, 1);
  ASSERT_TRUE(grant) << grant.error().Message();
  std::string approval;
  // Leaves one approval undecided and saves its ID, which the off step needs to refuse it. A
  // failed ASSERT in here returns only from the lambda, not from the test.
  auto ask = [&] {
    aiauth::Request r;
    r.Operation = "exec";
    r.Instance = "d1";
    r.Argv = {"/bin/true"};
    aiauth::Response asked = (*manager)->Call(base::Context::Background(), grant->Code, r);
    ASSERT_TRUE(asked.Approval) << base::ToJSON(asked);
    approval = asked.Approval->ID;
    ASSERT_EQ((*manager)->Approvals().size(), 1u);
  };
  // Waiting for approval is not treated alike everywhere: a tool call or outside request that
  // waits blocks the seal, whereas a fleet task in awaiting_approval does not.
  const std::vector<Case> cases = {
      {"a page call", [&] { done = *app->core().beginActivity(); }, [&] { done(); }},
      {"a shell", [&] { AppTestPeer::work(*app, "shell", true); },
       [&] { AppTestPeer::work(*app, "shell", false); }},
      {"a tunnel", [&] { AppTestPeer::work(*app, "tunnel", true); },
       [&] { AppTestPeer::work(*app, "tunnel", false); }},
      {"a tunnel opening", [&] { AppTestPeer::work(*app, "opening tunnel", true); },
       [&] { AppTestPeer::work(*app, "opening tunnel", false); }},
      {"device file work", [&] { AppTestPeer::work(*app, "file work", true); },
       [&] { AppTestPeer::work(*app, "file work", false); }},
      {"a host command", [&] { AppTestPeer::work(*app, "host command", true); },
       [&] { AppTestPeer::work(*app, "host command", false); }},
      {"a check", [&] { AppTestPeer::work(*app, "check", true); },
       [&] { AppTestPeer::work(*app, "check", false); }},
      {"a running fleet task", [&] { AppTestPeer::setFleet(*app, fleet("running")); },
       [&] { AppTestPeer::setFleet(*app, nullptr); }},
      {"a validating fleet task", [&] { AppTestPeer::setFleet(*app, fleet("validating")); },
       [&] { AppTestPeer::setFleet(*app, nullptr); }},
      {"a summarizing fleet task", [&] { AppTestPeer::setFleet(*app, fleet("summarizing")); },
       [&] { AppTestPeer::setFleet(*app, nullptr); }},
      {"a fleet task awaiting approval",
       [&] { AppTestPeer::setFleet(*app, fleet("awaiting_approval")); },
       [&] { AppTestPeer::setFleet(*app, nullptr); }, false},
      {"a busy conversation", [&] { AppTestPeer::addConversation(*app, conversation(true, false)); },
       [&] { AppTestPeer::dropConversation(*app, "c-seal"); }},
      {"a tool call awaiting approval",
       [&] { AppTestPeer::addConversation(*app, conversation(false, true)); },
       [&] { AppTestPeer::dropConversation(*app, "c-seal"); }},
      {"an idle conversation",
       [&] { AppTestPeer::addConversation(*app, conversation(false, false)); },
       [&] { AppTestPeer::dropConversation(*app, "c-seal"); }, false},
      {"an outside-AI approval pending", ask,
       [&] { ASSERT_TRUE((*manager)->Decide(approval, false)); }},
      {"an installation step",
       [&] {
         // The lock is taken on a separate thread because a mutex must be unlocked by the thread
         // that locked it, and trying it again from the owning thread would not imitate a
         // competing holder. Waiting on held ensures the lock is taken before the seal is
         // attempted.
         step = std::thread([&] {
           std::lock_guard l(AppTestPeer::onboarding(*app));
           held.set_value();
           release.get_future().wait();
         });
         held.get_future().wait();
       },
       [&] {
         // The thread must be joined before the next case, or the mutex might still be held when
         // that case tries to seal.
         release.set_value();
         step.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.on();
    // A refused seal must leave the core unsealed, and the same core must seal as soon as the work
    // ends. That second step shows the refusal came from this case and not from something left by
    // an earlier one.
    if (c.blocks) {
      EXPECT_FALSE(app->core().sealForUpdate());
      EXPECT_FALSE(app->core().sealed());
      c.off();
      ASSERT_TRUE(app->core().sealForUpdate());
    } else {
      ASSERT_TRUE(app->core().sealForUpdate());
      c.off();
    }
    EXPECT_FALSE(app->core().sealForUpdate());  // already sealed
    // Reopens the core so that the next case starts unsealed.
    app->core().unsealUpdate();
    app->core().unsealUpdate();  // unsealing twice changes nothing
    EXPECT_FALSE(app->core().sealed());
  }
  // The tried onboarding mutex was left free.
  ASSERT_TRUE(AppTestPeer::onboarding(*app).try_lock());
  AppTestPeer::onboarding(*app).unlock();
}

}  // namespace
}  // namespace quarrix::desktop
