#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/test_products.h"

namespace {

namespace du = quarrix::desktopupdate;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with args and no display, with a private configuration
// directory.
Outcome RunEntry(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                               "PATH=/usr/bin:/bin"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> argv{const_cast<char*>(QUARRIX_DESKTOP_BINARY)}, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  Outcome o;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        into[i]->append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrix-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(Entry, BuildInfoPrintsOneLine) {
  Outcome o = RunEntry({"--sorvenet-build-info"}, home_);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(\{"Version":"[^"]*","Sequence":\d+\}\n)")))
      << o.out;
  EXPECT_EQ(o.err, "");
}

// Every other argument list is a mode by its exact shape; a failure before
// the window is one line on standard error and status 1.
TEST_F(Entry, ModesByExactArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string no_display = "window shell: cannot open the display";
  for (const Case& c : {
           Case{{"--sorvenet-update-helper", "/tmp/job"}, "invalid update job"},
           Case{{"--sorvenet-update-trial", "/tmp/job"}, "invalid update job"},
           // Not the exact shapes: these start the console, which has no
           // display here.
           Case{{"--sorvenet-build-info", "extra"}, no_display},
           Case{{"--sorvenet-update-helper"}, no_display},
           Case{{"--sorvenet-update-trial", "/tmp/job", "extra"}, no_display},
           Case{{}, no_display},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = RunEntry(c.args, home_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Local date and time, then the message.
    ASSERT_GT(o.err.size(), 20u) << o.err;
    EXPECT_TRUE(
        std::regex_match(o.err.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
        << o.err;
    EXPECT_EQ(o.err.substr(20), c.message + "\n");
  }
}

// The trial mode records its process id in a valid job and skips recovery
// (a transaction left "activated" would otherwise be rolled back); a window
// that never ran leaves no "trial-exited".
TEST_F(Entry, TrialModeRecordsItselfAndSkipsRecovery) {
  const std::string root = home_ + "/config/quarrix/updates";
  const std::string job = root + "/jobs/job-1";
  std::filesystem::create_directories(job);
  std::filesystem::permissions(home_ + "/config", std::filesystem::perms(0700));
  std::filesystem::permissions(job, std::filesystem::perms(0700));
  const std::string record = "{\"minimum\": 61, \"job\": \"" + job + "\"}\n";
  std::ofstream(root + "/state.json") << record;
  const std::string tx = "{\"app\": \"/Applications/Sorvenet.app\", \"state\": \"activated\"}\n";
  std::ofstream(job + "/transaction.json") << tx;

  Outcome o = RunEntry({"--sorvenet-update-trial", job}, home_);
  EXPECT_EQ(o.status, 1);
  ASSERT_GT(o.err.size(), 20u) << o.err;
  EXPECT_EQ(o.err.substr(20), "window shell: cannot open the display\n");
  std::ifstream pid_file(job + "/trial-pid.json");
  int64_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_GT(pid, 1);
  std::stringstream left;
  left << std::ifstream(job + "/transaction.json").rdbuf();
  EXPECT_EQ(left.str(), tx);
  EXPECT_FALSE(std::filesystem::exists(job + "/trial-exited"));
}

// The helper mode runs the update helper on a job of the private update
// root; a plan it refuses ends it before it records itself.
TEST_F(Entry, HelperModeChecksItsPlan) {
  const std::string job = home_ + "/config/quarrix/updates/jobs/job-1";
  std::filesystem::create_directories(job);
  std::filesystem::permissions(home_ + "/config", std::filesystem::perms(0700));
  std::filesystem::permissions(job, std::filesystem::perms(0700));
  {
    std::ofstream(job + "/plan.json") << "{\"pid\": 1, \"action\": \"install\", \"previous_app\": "
                                         "\"\", \"previous_cli\": \"\"}\n";
  }
  Outcome o = RunEntry({"--sorvenet-update-helper", job}, home_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_GT(o.err.size(), 20u) << o.err;
  EXPECT_EQ(o.err.substr(20), "invalid update plan\n");
  EXPECT_FALSE(std::filesystem::exists(job + "/helper-pid.json"));
}

// The helper mode as the console starts it, on real sealed products at
// their real paths (root only, in a mount namespace of this test's own):
// it installs, starts the new console on trial, which acknowledges, and
// commits; a rollback plan then brings the old console back.
TEST_F(Entry, HelperModeInstallsThenRollsBack) {
  if (!du::testing::kProductPaths) GTEST_SKIP() << "needs root and a mount namespace";
#ifndef QUARRIX_RELEASE_TEST_PRIVATE_KEY
  GTEST_SKIP() << "needs a build with a test release key";
#else
  const std::string app = du::testing::kSorvenet, cli = du::testing::kCLI;
  for (const char* dir : {"/Applications", "/usr/local/bin"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove_all(e.path());
    }
  }
  du::testing::MakeApp(app, "1.0.0");
  du::testing::MakeCLI(cli, "1.0.0");
  const std::string job = home_ + "/config/quarrix/updates/jobs/job-1";
  std::filesystem::create_directories(job);
  std::filesystem::permissions(job, std::filesystem::perms(0700));
  const du::Candidate candidate = du::testing::MakePayload(job + "/payload", "2.0.0");
  du::testing::Put(job + "/kit.zip", "kit", 0600);
  du::testing::Put(job + "/channel.json",
                   du::testing::SignedFeed(candidate, *du::Digest(job + "/kit.zip")), 0600);
  // The console that wrote the plan has quit: its id names no process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  du::Plan plan{.App = app,
                .PID = gone,
                .Action = "install",
                .PreviousApp = *du::Digest(du::appBinary(app)),
                .PreviousCLI = *du::Digest(cli)};
  ASSERT_TRUE(du::WriteJSON(job + "/plan.json", plan).has_value());

  Outcome o = RunEntry({"--sorvenet-update-helper", job}, home_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  du::Transaction tx;
  ASSERT_TRUE(quarrix::base::FromJSON(du::testing::Slurp(job + "/transaction.json"), tx));
  EXPECT_EQ(tx.State, "committed");
  EXPECT_EQ(du::testing::Output(du::appBinary(app)), "console 2.0.0\n");
  EXPECT_EQ(du::testing::Output(cli), "cli 2.0.0\n");

  plan.Action = "rollback";
  plan.PreviousApp = *du::Digest(du::appBinary(app));
  plan.PreviousCLI = *du::Digest(cli);
  ASSERT_TRUE(du::WriteJSON(job + "/plan.json", plan).has_value());
  o = RunEntry({"--sorvenet-update-helper", job}, home_);
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(quarrix::base::FromJSON(du::testing::Slurp(job + "/transaction.json"), tx));
  EXPECT_EQ(tx.State, "rolled_back");
  EXPECT_EQ(du::testing::Output(du::appBinary(app)), "console 1.0.0\n");
  EXPECT_EQ(du::testing::Output(cli), "cli 1.0.0\n");
#endif
}

// An update record naming a job that is gone does not stop the start: the
// recovery says so in one line and the console goes on to its window.
TEST_F(Entry, RecoveryPassesOverAVanishedJob) {
  std::filesystem::create_directories(home_ + "/config/quarrix/updates");
  {
    std::ofstream(home_ + "/config/quarrix/updates/state.json")
        << "{\"minimum\": 61, \"job\": \"" << home_ << "/config/quarrix/updates/jobs/job-gone\"}\n";
  }
  Outcome o = RunEntry({}, home_);
  EXPECT_EQ(o.status, 1);
  const auto lf = o.err.find('\n');
  ASSERT_NE(lf, std::string::npos) << o.err;
  EXPECT_NE(o.err.substr(0, lf).find(" update recovery skipped: job "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.substr(lf + 1 + 20), "window shell: cannot open the display\n") << o.err;
}

// The application object comes before the window: a configuration it
// refuses ends the start with its message, whether or not a display exists.
TEST_F(Entry, RefusedConfigurationEndsBeforeTheWindow) {
  std::filesystem::create_directories(home_ + "/config/quarrix/desktop");
  std::string path = home_ + "/config/quarrix/desktop/config.json";
  { std::ofstream(path) << "{}"; }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  Outcome o = RunEntry({}, home_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_GT(o.err.size(), 20u) << o.err;
  EXPECT_EQ(o.err.substr(20), "desktop configuration has unsafe permissions or size\n");
}

}  // namespace
