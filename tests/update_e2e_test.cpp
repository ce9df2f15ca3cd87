// Whole updates through the real programs: the console program in its
// bundle, the helper copy that the console starts, and the new console on
// trial in the private X server, on sealed products at their real paths
// (root only, in this test's own mount namespace). Each case is a test of
// its own, so each runs in a process with its own namespace and X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/test_products.h"
#include "testing/eventually.h"

extern char** environ;

namespace {

namespace du = quarrix::desktopupdate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using du::testing::kCLI;
using du::testing::kSorvenet;
using du::testing::Put;
using du::testing::Slurp;
using du::testing::Snapshot;
using quarrix::testing::Eventually;

const std::string kConsoleExe = du::appBinary(kSorvenet);
const std::string kRecovered = "interrupted installation recovered before opening remote work";

// This process adopts whatever the update's processes leave behind (the
// consoles are started detached); one thread reaps every child as it ends,
// so no ended console lingers as a zombie that still answers the null signal.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();  // reaps until the process ends
    return *reaper;
  }
  std::optional<int> Status(pid_t pid) {
    std::lock_guard lock(mu_);
    auto it = ended_.find(pid);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
  }
  // Waits for pid to end; its wait status.
  std::optional<int> Wait(pid_t pid, quarrix::base::Duration limit) {
    std::optional<int> got;
    Eventually([&] { return (got = Status(pid)).has_value(); }, limit);
    return got;
  }

 private:
  Reaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([this] {
      while (true) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return;  // no child left: the X server has gone too
        std::lock_guard lock(mu_);
        ended_[pid] = status;
      }
    }).detach();
  }
  std::mutex mu_;
  std::map<pid_t, int> ended_;
};

struct ProcInfo {
  pid_t ppid = 0;
  char state = 0;
  std::string comm;
};
std::optional<ProcInfo> Proc(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  const auto open = stat.find('(');
  if (close == std::string::npos || open == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  ProcInfo p;
  p.comm = stat.substr(open + 1, close - open - 1);
  p.state = stat[close + 2];
  p.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return p;
}

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

bool Alive(pid_t pid) {
  auto p = Proc(pid);
  return p && p->state != 'Z';
}

// What the kit's console does when the helper starts it on trial.
enum class Candidate {
  kAcknowledges,   // the console program itself: its page acknowledges
  kSilent,         // the console program run from a file that is gone by the
                   // time its page loads: it cannot take its own digest
  kForeignDigest,  // a script that runs a copy of the console program: the
                   // page acknowledges with the digest of another file
};

class UpdateRun;

struct Case {
  std::string name;
  Candidate candidate;
  // Runs while the helper works, once the old console has quit.
  std::function<void(UpdateRun&)> during;
  // The helper's end: its exit status (-1: killed) and last log message.
  int exit;
  std::string message;
  std::string state;  // of the transaction once the helper has ended
  // Before the next normal start of an interrupted install.
  std::function<void(UpdateRun&)> before_recovery;
  std::string result;  // what result.json says at the end; empty: none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UpdateRun : public ::testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    if (!du::testing::kProductPaths) GTEST_SKIP() << "needs root and a mount namespace";
#ifndef QUARRIX_RELEASE_TEST_PRIVATE_KEY
    GTEST_SKIP() << "needs a build with a test release key";
#else
    Reaper::Get();
    char tmpl[] = "/tmp/quarrix-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ + "/config");
    fs::permissions(home_ + "/config", fs::perms(0700));
    for (const char* dir : {"/Applications", "/usr/local/bin"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    MakeConsole(kSorvenet, "1.0.0", Candidate::kAcknowledges);
    du::testing::MakeCLI(kCLI, "1.0.0");
    old_app_ = Snapshot(kSorvenet);
    old_cli_ = Snapshot(kCLI);

    job_ = home_ + "/config/quarrix/updates/jobs/job-e2e";
    fs::create_directories(job_);
    fs::permissions(job_, fs::perms(0700));
    const std::string payload = job_ + "/payload";
    fs::create_directories(payload);
    MakeConsole(payload + "/" + std::string(du::kPayloadApp), "2.0.0", GetParam().candidate);
    du::testing::MakeCLI(payload + "/" + std::string(du::kPayloadCLI), "2.0.0");
    new_app_ = *du::Digest(du::appBinary(payload + "/" + std::string(du::kPayloadApp)));
    new_cli_ = *du::Digest(payload + "/" + std::string(du::kPayloadCLI));
    Put(job_ + "/kit.zip", "kit", 0600);
    Put(job_ + "/channel.json",
        du::testing::SignedFeed({.AppSHA256 = new_app_, .CLISHA256 = new_cli_, .Version = "2.0.0"},
                                *du::Digest(job_ + "/kit.zip")),
        0600);
    // As the console leaves it once its helper is ready.
    Put(home_ + "/config/quarrix/updates/state.json",
        "{\n  \"minimum\": 102,\n  \"job\": \"" + job_ + "\"\n}\n", 0600);
#endif
  }

  void TearDown() override {
    KillStrays();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // A sealed bundle at path whose executable is the console program, as
  // candidate says; versions differ in a trailer the program never reads.
  void MakeConsole(const std::string& path, const std::string& version, Candidate candidate) {
    du::testing::MakeApp(path, version);
    const std::string exe = du::appBinary(path);
    fs::remove(exe);
    switch (candidate) {
      case Candidate::kAcknowledges:
        fs::copy_file(QUARRIX_DESKTOP_BINARY, exe);
        std::ofstream(exe, std::ios::app | std::ios::binary) << "\nconsole " << version << "\n";
        break;
      case Candidate::kSilent:
        // The sanitizers cannot read a program that is gone: reports of the
        // window's engine that their suppressions tell by function name are
        // told by the program's name instead.
        Put(home_ + "/silent.supp",
            "vptr_check:_Sp_counted_base\nvptr:_Sp_counted_base\nvptr:quarrix-console-\n");
        Put(exe,
            "#!/bin/sh\n"
            "export UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions=" + home_ + "/silent.supp\"\n"
            "t=$(mktemp /tmp/quarrix-console-XXXXXX) && cp " QUARRIX_DESKTOP_BINARY
            " \"$t\" && chmod 700 \"$t\" && exec 3<\"$t\" && rm \"$t\" && exec /proc/self/fd/3 \"$@\"\n"
            "# console " +
                version + "\n",
            0755);
        break;
      case Candidate::kForeignDigest:
        fs::copy_file(QUARRIX_DESKTOP_BINARY, home_ + "/console-copy");
        Put(exe, "#!/bin/sh\nexec " + home_ + "/console-copy \"$@\"\n# console " + version + "\n",
            0755);
        break;
    }
    fs::permissions(exe, fs::perms(0755));
    ASSERT_TRUE(quarrix::platform::codeseal::Seal(path, quarrix::platform::codeseal::TestSigningKeys())
                    .has_value());
  }

  // Starts program with args in the test's environment, with this case's
  // home and configuration; output to log.
  pid_t Start(const std::string& program, const std::vector<std::string>& args,
              const std::string& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
          v.starts_with("ASAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home_);
    env.push_back("XDG_CONFIG_HOME=" + home_ + "/config");
    // The window's libraries keep caches for the life of the process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << program;
    return rc == 0 ? pid : -1;
  }

  // A console has its window up once the view has started its web process.
  static bool WindowUp(pid_t console) {
    for (pid_t p : AllProcesses()) {
      auto info = Proc(p);
      if (info && info->ppid == console && info->comm.starts_with("WebKit")) return true;
    }
    return false;
  }

  // The consoles running the installed bundle's executable, but for known.
  static std::vector<pid_t> Consoles(const std::set<pid_t>& known = {}) {
    std::vector<pid_t> out;
    for (pid_t p : AllProcesses()) {
      if (!known.contains(p) && Alive(p) && ExeOf(p) == kConsoleExe) out.push_back(p);
    }
    return out;
  }

  // Asks a console to quit as a signal from the system would, and reaps it.
  static void Quit(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(Reaper::Get().Wait(pid, 60s)) << pid;
  }

  // This process's children, for a failure's message.
  static std::string Children() {
    std::string out = "children:";
    for (pid_t p : AllProcesses()) {
      auto info = Proc(p);
      if (!info || info->ppid != ::getpid()) continue;
      out += " " + std::to_string(p) + " " + info->comm + " " + info->state + " " + ExeOf(p) + ";";
    }
    return out;
  }

  // Everything left of this case's processes, the X server excepted.
  static void KillStrays() {
    for (int round = 0; round < 20; round++) {
      std::vector<pid_t> left;
      for (pid_t p : AllProcesses()) {
        auto info = Proc(p);
        if (info && info->ppid == ::getpid() && info->comm != "Xvfb") left.push_back(p);
      }
      if (left.empty()) return;
      for (pid_t p : left) {
        ::kill(p, SIGCONT);
        ::kill(p, SIGKILL);
      }
      for (pid_t p : left) Reaper::Get().Wait(p, 30s);
    }
  }

  std::string Job(std::string_view name) const { return job_ + "/" + std::string(name); }

  std::string State() {
    du::Transaction tx;
    if (!quarrix::base::FromJSON(Slurp(Job("transaction.json")), tx)) return "(none)";
    return tx.State;
  }

  std::optional<pid_t> TrialPID() {
    auto text = Slurp(Job("trial-pid.json"));
    int64_t pid = 0;
    if (!quarrix::base::FromJSON(text, pid) || pid <= 1) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // The last line the helper logged, without its date and time.
  std::string HelperMessage() {
    std::string log = Slurp(Job("helper.log"));
    while (!log.empty() && log.back() == '\n') log.pop_back();
    std::string line = log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    return line.size() > 20 ? line.substr(20) : line;
  }

  // Starts the old console, hands the job to a helper for action, waits
  // for it to be ready and quits the console, as the console's own launch
  // does. The helper's process id.
  pid_t HandOver(const std::string& action, pid_t console) {
    du::Plan plan{.App = kSorvenet,
                  .PID = console,
                  .Action = action,
                  .PreviousApp = *du::Digest(kConsoleExe),
                  .PreviousCLI = *du::Digest(kCLI)};
    EXPECT_TRUE(du::WriteJSON(Job("plan.json"), plan).has_value());
    fs::remove(Job("helper-ready"));
    const std::string helper = Job("helper-" + action);
    fs::copy_file(kConsoleExe, helper, fs::copy_options::overwrite_existing);
    fs::permissions(helper, fs::perms(0700));
    pid_t pid = Start(helper, {"--sorvenet-update-helper", job_}, Job("helper.log"));
    EXPECT_TRUE(Eventually([&] { return fs::exists(Job("helper-ready")); }, 120s))
        << Slurp(Job("helper.log"));
    Quit(console);
    return pid;
  }

  pid_t StartConsole() {
    pid_t pid = Start(kConsoleExe, {}, home_ + "/console.log");
    EXPECT_TRUE(Eventually([&] { return WindowUp(pid); }, 120s)) << Slurp(home_ + "/console.log");
    return pid;
  }

  // The next normal start of whatever is installed: recovery's verdict.
  std::pair<int, std::string> NormalStart() {
    const std::string log = home_ + "/start.log";
    fs::remove(log);
    pid_t pid = Start(kConsoleExe, {}, log);
    auto status = Reaper::Get().Wait(pid, 120s);
    EXPECT_TRUE(status) << "the start did not end";
    std::string out = Slurp(log);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
            out.size() > 20 ? out.substr(20) : out};
  }

  // The old products are back byte for byte and the old console runs again.
  void ExpectOldConsoleReopened(const std::set<pid_t>& known) {
    EXPECT_EQ(Snapshot(kSorvenet), old_app_);
    EXPECT_EQ(Snapshot(kCLI), old_cli_);
    std::vector<pid_t> reopened;
    ASSERT_TRUE(Eventually([&] { return (reopened = Consoles(known)).size() == 1; }, 60s))
        << Children();
    EXPECT_TRUE(Eventually([&] { return WindowUp(reopened[0]); }, 120s));
    Quit(reopened[0]);
  }

  std::string home_, job_;
  std::string new_app_, new_cli_;
  std::map<std::string, std::string> old_app_, old_cli_;
  pid_t helper_ = -1;
};

std::string ResultText(const std::string& error) {
  return "{\n  \"error\": \"" + error + "\",\n  \"state\": \"rolled_back\"\n}\n";
}

TEST_P(UpdateRun, WholeUpdate) {
  const Case& c = GetParam();
  const pid_t old_console = StartConsole();
  helper_ = HandOver("install", old_console);
  if (c.during) c.during(*this);
  auto status = Reaper::Get().Wait(helper_, 300s);
  ASSERT_TRUE(status) << "the helper did not end";
  if (c.exit < 0) {
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
  } else {
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.exit) << Slurp(Job("helper.log"));
    if (!c.message.empty()) {
      EXPECT_EQ(HelperMessage(), c.message);
    }
  }
  EXPECT_EQ(State(), c.state);
  std::set<pid_t> known{old_console};
  if (auto trial = TrialPID()) known.insert(*trial);

  if (c.state == "committed") {
    // The new products are in place and the new console runs; a rollback
    // through it brings the old ones back.
    EXPECT_EQ(*du::Digest(kConsoleExe), new_app_);
    EXPECT_EQ(*du::Digest(kCLI), new_cli_);
    auto trial = TrialPID();
    ASSERT_TRUE(trial);
    ASSERT_TRUE(Alive(*trial));
    EXPECT_TRUE(WindowUp(*trial));
    EXPECT_FALSE(fs::exists(Job("trial-abort")));
    helper_ = HandOver("rollback", *trial);
    status = Reaper::Get().Wait(helper_, 300s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << Slurp(Job("helper.log"));
    EXPECT_EQ(State(), "rolled_back");
  } else if (c.state == "activated") {
    // The install stays in place until the next normal start undoes it.
    EXPECT_EQ(*du::Digest(kConsoleExe), new_app_);
    EXPECT_EQ(*du::Digest(kCLI), new_cli_);
    EXPECT_FALSE(fs::exists(Job("result.json")));
    if (c.before_recovery) c.before_recovery(*this);
    auto [code, message] = NormalStart();
    EXPECT_EQ(code, 0) << message;
    EXPECT_EQ(State(), "rolled_back");
  } else {
    // The trial console quit on the abort before the helper rolled back.
    EXPECT_EQ(Slurp(Job("trial-exited")), "exited");
  }
  ExpectOldConsoleReopened(known);
  EXPECT_EQ(fs::exists(Job("result.json")) ? Slurp(Job("result.json")) : "",
            c.result.empty() ? "" : ResultText(c.result));
}

const std::string kLate = "startup acknowledgement arrived late; rollback refused";
const std::string kStillRunning =
    "candidate is still running; close it before recovery; no task was canceled";

INSTANTIATE_TEST_SUITE_P(
    Update, UpdateRun,
    ::testing::Values(
        Case{"Acknowledged", Candidate::kAcknowledges, nullptr, 0, "", "committed", nullptr, ""},
        Case{"NeverAcknowledged", Candidate::kSilent, nullptr, 0, "", "rolled_back", nullptr,
             "new console did not acknowledge startup"},
        // What a late acknowledgement leaves: one present after the abort.
        Case{"AcknowledgedWithAnotherDigest", Candidate::kForeignDigest, nullptr, 1, kLate,
             "activated", nullptr, kRecovered},
        Case{"TrialStopped", Candidate::kSilent,
             [](UpdateRun& run) {
               std::optional<pid_t> trial;
               ASSERT_TRUE(Eventually(
                   [&] { return (trial = run.TrialPID()) && Alive(*trial); }, 120s));
               ASSERT_EQ(::kill(*trial, SIGSTOP), 0);
             },
             1, kStillRunning, "activated",
             [](UpdateRun& run) {
               // While it lives, no start touches the products.
               auto [code, message] = run.NormalStart();
               EXPECT_EQ(code, 1);
               EXPECT_EQ(message, "an update candidate is still running; close it before recovery");
               EXPECT_EQ(run.State(), "activated");
               // Let go, it sees the abort and quits.
               const pid_t trial = *run.TrialPID();
               ASSERT_EQ(::kill(trial, SIGCONT), 0);
               ASSERT_TRUE(Reaper::Get().Wait(trial, 120s));
               EXPECT_EQ(Slurp(run.Job("trial-exited")), "exited");
             },
             kRecovered},
        // Killed with everything it started, as a power cut would.
        Case{"HelperKilledOnceActivated", Candidate::kSilent,
             [](UpdateRun& run) {
               ASSERT_TRUE(Eventually([&] { return run.State() == "activated"; }, 120s));
               ::kill(run.helper_, SIGKILL);
               ASSERT_TRUE(Reaper::Get().Wait(run.helper_, 60s));
               UpdateRun::KillStrays();
             },
             -1, "", "activated", nullptr, kRecovered}),
    [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
