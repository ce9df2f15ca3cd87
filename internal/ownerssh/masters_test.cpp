/*
 * Runs the sweep of managed masters against real ssh masters connected to a local test sshd. The
 * fixture puts their control sockets in the managed directory of a temporary home and remembers
 * their pids for the teardown. Whether a master is alive is asked through its own socket with "-O
 * check", both when it starts and after the sweep.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/base/process.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/test_support.h"
#include "testing/eventually.h"
#include "testing/services/sshd.h"

namespace quarrix::ownerssh {
namespace {

using namespace std::chrono_literals;

// Runs ssh with the server's client options and more; its error output
// comes back with the status.
struct SSHRun {
  base::Status status;
  std::string err;
};
SSHRun RunSSH(const quarrix::testing::Sshd& sshd, std::vector<std::string> more) {
  std::vector<std::string> args = sshd.ClientOptions();
  args.insert(args.end(), more.begin(), more.end());
  base::BufferWriter err;
  auto proc =
      base::Process::Start(base::Context::Background(),
                           base::Command{.Path = "/usr/bin/ssh", .Args = args, .Stderr = &err});
  if (!proc) return {proc.error(), ""};
  base::Status st = proc->Wait();
  return {st, std::string(err.Data().begin(), err.Data().end())};
}

// A master connection behind socket; its pid, or 0.
pid_t StartMaster(const quarrix::testing::Sshd& sshd, const std::string& socket) {
  // With -f ssh goes to the background only after it has authenticated, so this run returns while
  // the master lives on.
  auto run =
      RunSSH(sshd, {"-M", "-S", socket, "-o", "ControlPersist=yes", "-f", "-N", sshd.Target()});
  EXPECT_TRUE(run.status) << run.err << sshd.Log();
  pid_t pid = 0;
  EXPECT_TRUE(quarrix::testing::Eventually([&] {
    auto check = RunSSH(sshd, {"-S", socket, "-O", "check", sshd.Target()});
    // The check prints its answer to the error output, for example "Master running (pid=1234)".
    // Skipping the four characters of "pid=" leaves "1234)", and atoi stops at the bracket.
    const auto at = check.err.find("pid=");
    if (!check.status || at == std::string::npos) return false;
    pid = std::atoi(check.err.c_str() + at + 4);
    return true;
  }));
  return pid;
}

class MastersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = quarrix::testing::Sshd::Start();
    // A machine without sshd skips the tests; any other start failure fails them in the next line.
    if (!s && base::Is(s.error(), quarrix::testing::ErrNoSshd)) GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(s) << s.error().Message();
    sshd_ = std::move(*s);
    cm_ = home_.Path() + "/.ssh/quarrix/cm";
    ASSERT_TRUE(base::MkdirAllPrivate(cm_));
  }
  void TearDown() override {
    // The masters run detached from the ssh commands that started them and would otherwise outlive
    // the test, including one left stopped by SIGSTOP.
    for (pid_t pid : started_) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  }
  pid_t Master(const std::string& name) {
    const pid_t pid = StartMaster(*sshd_, cm_ + "/" + name);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // The prefix is short because a Unix socket path may hold only about a hundred bytes, and the
  // socket's name alone takes 32.
  testing::TempDir home_{"/tmp/osh-"};
  std::unique_ptr<quarrix::testing::Sshd> sshd_;
  std::string cm_;
  std::vector<pid_t> started_;
};

// Only private sockets named by 32 lowercase hex digits are stopped.
TEST_F(MastersTest, StopsOnlyManagedSockets) {
  // One name meets every rule and the others each break one: upper-case digits, group access, and
  // a regular file instead of a socket.
  const std::string good(32, 'a'), upper(32, 'A'), open_name(32, 'b'), file_name(32, 'c');
  const pid_t good_pid = Master(good);
  const pid_t upper_pid = Master(upper);
  const pid_t open_pid = Master(open_name);
  ASSERT_GT(good_pid, 0);
  ASSERT_GT(upper_pid, 0);
  ASSERT_GT(open_pid, 0);
  // The mode is widened once the master is up, so the socket still works and only its permission
  // bits differ.
  ASSERT_EQ(::chmod((cm_ + "/" + open_name).c_str(), 0660), 0);
  { std::ofstream(cm_ + "/" + file_name) << "x"; }
  ASSERT_EQ(::chmod((cm_ + "/" + file_name).c_str(), 0600), 0);

  StopManagedMastersIn(base::Context::Background(), home_.Path());
  // The master leaves once it has answered.
  EXPECT_TRUE(quarrix::testing::Eventually([&] {
    return !RunSSH(*sshd_, {"-S", cm_ + "/" + good, "-O", "check", sshd_->Target()}).status;
  }));
  // These two must still answer, which shows that the sweep passed them over.
  EXPECT_TRUE(RunSSH(*sshd_, {"-S", cm_ + "/" + upper, "-O", "check", sshd_->Target()}).status);
  EXPECT_TRUE(RunSSH(*sshd_, {"-S", cm_ + "/" + open_name, "-O", "check", sshd_->Target()}).status);
}

// A stopped master never answers "-O exit": the sweep still returns once
// its context ends.
TEST_F(MastersTest, StoppedMasterBoundedByTheContext) {
  const pid_t pid = Master(std::string(32, 'd'));
  ASSERT_GT(pid, 0);
  // The kernel still accepts connections to a stopped process's socket, but nobody replies, so the
  // ssh that asks it to exit blocks.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  StopManagedMastersIn(ctx, home_.Path());
  // The 60 seconds are a generous ceiling for slow machines. The next check shows that the sweep
  // ran until its 500 ms were over, and not that the master answered early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace quarrix::ownerssh
