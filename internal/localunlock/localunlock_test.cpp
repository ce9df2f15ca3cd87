/*
 * Tests the unlock prompt with a scripted owner, and the PAM password check with service files
 * written for each test. With() hands the owner's factory to the options, so AuthenticateOwner
 * takes its context from the script, and the scripted outcome decides whether it gets a reply in
 * time or withdraws the prompt and waits again. The Pam fixture uses the platform's own check and
 * system context instead.
 */
#include "internal/localunlock/localunlock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/localauth/double.h"

// libpam keeps a small allocation when a service file is missing.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }

namespace quarrix::localunlock {
namespace {

using platform::localauth::ScriptedOwner;
using Outcome = ScriptedOwner::Outcome;
using namespace std::chrono_literals;

Options With(ScriptedOwner& owner, base::Duration wait = 120s) {
  Options o;
  o.new_context = owner.Factory();
  o.wait = wait;
  // Far below the default of five seconds, so tests whose prompt never replies end quickly.
  o.withdraw_wait = 200ms;
  return o;
}

TEST(Authenticate, AnswersFromTheOwner) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool ok;
  };
  for (const Case& c : {Case{"succeed", Outcome::Succeed, true}, Case{"fail", Outcome::Fail, false},
                        Case{"cancel", Outcome::Cancel, false}}) {
    SCOPED_TRACE(c.name);
    ScriptedOwner owner;
    owner.Script({c.outcome});
    base::Status st = Authenticate(With(owner));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrAuthenticationFailed));
      EXPECT_EQ(st.error().Message(),
                "local-authentication-failed: authentication was cancelled, unavailable or timed "
                "out; Desktop remains locked");
    }
    // A refusal is final for the call: the owner is not asked a second time.
    EXPECT_EQ(owner.Prompts(), 1);
  }
}

TEST(Authenticate, UnavailableOwnerIsNotAsked) {
  ScriptedOwner owner;
  owner.SetAvailable(false);
  EXPECT_FALSE(Authenticate(With(owner)).has_value());
  // AuthenticateOwner returns as soon as CanEvaluate says no, before Evaluate could show a prompt.
  EXPECT_EQ(owner.Prompts(), 0);
}

TEST(Authenticate, OverdueAnswerWithdrawsThePrompt) {
  ScriptedOwner owner;
  owner.Script({Outcome::Hold});
  // Nobody releases the held prompt, so the 50 ms run out and the context is invalidated once.
  EXPECT_EQ(AuthenticateOwner(With(owner, 50ms)), 0);
  EXPECT_EQ(owner.Invalidations(), 1);
  EXPECT_EQ(owner.Open(), 0);
}

// A prompt that never answers, not even its withdrawal, costs the wait plus
// the bounded withdrawal wait, never more.
TEST(Authenticate, NeverReplyingPromptIsBounded) {
  ScriptedOwner owner;
  owner.Script({Outcome::NeverReply});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AuthenticateOwner(With(owner, 50ms)), 0);
  // The two waits add up to about 250 ms; five seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(owner.Invalidations(), 1);
}

TEST(Authenticate, LateAnswerAfterWithdrawalIsIgnored) {
  ScriptedOwner owner;
  // One outcome per prompt, in order. Each call has its own Wait, so the unanswered first attempt
  // cannot decide the second.
  owner.Script({Outcome::NeverReply, Outcome::Succeed});
  EXPECT_EQ(AuthenticateOwner(With(owner, 20ms)), 0);
  // Each attempt asks again.
  EXPECT_EQ(AuthenticateOwner(With(owner)), 1);
  EXPECT_EQ(owner.Prompts(), 2);
}

TEST(Authenticate, HeldPromptAnswersWhenReleased) {
  ScriptedOwner owner;
  owner.Script({Outcome::Hold});
  // Neither 0 nor 1, so a result that was never written would show.
  int got = -1;
  // AuthenticateOwner blocks until the reply, so it runs on its own thread while this one answers.
  std::thread asker([&] { got = AuthenticateOwner(With(owner)); });
  // The prompt must be up before it is released, and the join must come before got is read.
  owner.WaitPrompts(1);
  owner.Release(true);
  asker.join();
  EXPECT_EQ(got, 1);
}

// PAM with a service directory of the test's own.
class Pam : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/quarrix-pam-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives the auth and account steps the same module, so both decide alike. The temporary stream
  // closes at the end of the statement, so the file is complete before PAM reads it.
  void Service(const std::string& name, const std::string& module) {
    std::ofstream(dir_ + "/" + name)
        << "auth required " << module << "\naccount required " << module << "\n";
  }
  std::string dir_;
};

TEST_F(Pam, ChecksThroughTheService) {
  Service("quarrix-desktop", "pam_permit.so");
  Service("quarrix-deny", "pam_deny.so");
  base::SecretBytes pw(base::ByteView(reinterpret_cast<const uint8_t*>("secret"), 6));
  platform::localauth::PamOptions permit{"quarrix-desktop", dir_, ""};
  platform::localauth::PamOptions deny{"quarrix-deny", dir_, ""};
  platform::localauth::PamOptions missing{"quarrix-missing", dir_, ""};
  EXPECT_TRUE(platform::localauth::CheckPassword(permit, pw));
  EXPECT_FALSE(platform::localauth::CheckPassword(deny, pw));
  EXPECT_FALSE(platform::localauth::CheckPassword(missing, pw));
  // An embedded NUL would cut the password short: refused before PAM.
  base::SecretBytes nul(base::ByteView(reinterpret_cast<const uint8_t*>("se\0cret"), 7));
  // Uses the service that permits everything, so the refusal can only come from the NUL and not
  // from the module.
  EXPECT_FALSE(platform::localauth::CheckPassword(permit, nul));
}

// Without a display the system prompt cannot ask, so nothing is shown.
TEST_F(Pam, SystemContextWithoutDisplayCannotEvaluate) {
  // The service would say yes, so a result of 0 is not caused by a refusing module.
  Service("quarrix-desktop", "pam_permit.so");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Options o;
  o.new_context = [&] {
    return platform::localauth::NewSystemContext({"quarrix-desktop", dir_, ""});
  };
  EXPECT_EQ(AuthenticateOwner(o), 0);
}

}  // namespace
}  // namespace quarrix::localunlock
