#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/conn.h"
#include "testing/eventually.h"

namespace quarrix::base {
namespace {

using namespace std::chrono_literals;

std::string Text(const BufferWriter& w) { return std::string(w.Data().begin(), w.Data().end()); }

class FailingWriter final : public Writer {
 public:
  Result<size_t> Write(ByteView) override { return Error("writer refused"); }
};

// Cancels its context at the first byte it gets, and keeps counting.
class CancelOnFirstByte final : public Writer {
 public:
  explicit CancelOnFirstByte(CancelFunc c) : cancel_(std::move(c)) {}
  Result<size_t> Write(ByteView b) override {
    if (bytes_ == 0) cancel_();
    bytes_ += b.size();
    return b.size();
  }
  size_t bytes_ = 0;

 private:
  CancelFunc cancel_;
};

TEST(ProcessTest, RunsAndReports) {
  struct Case {
    std::string name;
    std::string script;
    std::string input;  // fed through a reader when not empty
    bool fail_stdout = false;
    std::string want_out, want_err, want_error;
    int want_code = 0, want_signal = 0;
  };
  const Case cases[] = {
      {"exit 0 with both streams", "printf out; printf err >&2", "", false, "out", "err", "", 0, 0},
      {"exit status", "exit 3", "", false, "", "", "exit status 3", 3, 0},
      {"killed by a signal", "kill -9 $$", "", false, "", "", "signal 9", -1, 9},
      {"input from a reader", "cat", "line one\nline two", false, "line one\nline two", "", "", 0,
       0},
      {"input the program never reads", "exit 0", std::string(1 << 20, 'x'), false, "", "", "", 0,
       0},
      {"writer failure after a clean exit", "printf hi", "", true, "", "", "writer refused", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferWriter out, err;
    FailingWriter failing;
    BufferReader in(ByteView(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
    Command cmd{.Path = "/bin/sh", .Args = {"-c", c.script}};
    cmd.Stdout = c.fail_stdout ? static_cast<Writer*>(&failing) : &out;
    cmd.Stderr = &err;
    if (!c.input.empty()) cmd.Stdin = &in;
    auto proc = Process::Start(Context::Background(), std::move(cmd));
    ASSERT_TRUE(proc) << proc.error().Message();
    const Status st = proc->Wait();
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    EXPECT_EQ(proc->ExitCode(), c.want_code);
    EXPECT_EQ(proc->Signal(), c.want_signal);
    if (c.want_code != 0 || c.want_signal != 0) {
      auto detail = As<ExitError>(st.error());
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->Code, c.want_code);
      EXPECT_EQ(detail->Signal, c.want_signal);
    }
    EXPECT_EQ(Text(out), c.want_out);
    EXPECT_EQ(Text(err), c.want_err);
  }
}

TEST(ProcessTest, InputFromDescriptorAndSearchPath) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  BufferWriter out;
  // "cat" from PATH, its input the caller's descriptor.
  auto proc = Process::Start(Context::Background(),
                             Command{.Path = "cat", .StdinFd = fds[0], .Stdout = &out});
  close(fds[0]);
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(Text(out), "abc");
}

TEST(ProcessTest, MissingProgram) {
  auto by_name = Process::Start(Context::Background(), Command{.Path = "quarrix-no-such-program"});
  ASSERT_FALSE(by_name);
  EXPECT_TRUE(Is(by_name.error(), ErrNotFoundInPath));
  EXPECT_EQ(by_name.error().Message(),
            "exec: \"quarrix-no-such-program\": executable file not found in $PATH");

  auto by_path = Process::Start(Context::Background(), Command{.Path = "/nonexistent/program"});
  ASSERT_FALSE(by_path);
  EXPECT_TRUE(Is(by_path.error(), ErrNotExist)) << by_path.error().Message();
  // Nothing was left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = Process::Start(ctx, Command{.Path = "/bin/true"});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
}

// The process ends but a background grandchild keeps its output pipe: Wait
// returns after the grace with what the process wrote, not when the
// grandchild ends.
TEST(ProcessTest, GrandchildHoldingThePipe) {
  BufferWriter out;
  auto proc = Process::Start(Context::Background(),
                             Command{.Path = "/bin/sh",
                                     .Args = {"-c", "sleep 600 & echo $!; echo done"},
                                     .Stdout = &out,
                                     .OutputGrace = 50ms});
  ASSERT_TRUE(proc);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc->Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
  const std::string text = Text(out);
  ASSERT_NE(text.find("\ndone\n"), std::string::npos) << text;
  const pid_t grandchild = std::atoi(text.c_str());
  ASSERT_GT(grandchild, 0);
  // Still running: only the pipe copy was abandoned.
  EXPECT_EQ(kill(grandchild, SIGKILL), 0);
}

// Cancelling mid-output kills the whole group: with an unbounded grace,
// Wait returns only because the grandchild holding the pipe died too.
TEST(ProcessTest, CancelMidOutputKillsTheGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelOnFirstByte out(cancel);
  auto proc = Process::Start(
      ctx, Command{.Path = "/bin/sh",
                   .Args = {"-c", "(while :; do echo grandchild; done) & while :; do echo x; done"},
                   .Stdout = &out,
                   .OutputGrace = std::chrono::hours(24)});
  ASSERT_TRUE(proc);
  const Status st = proc->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal 9");
  EXPECT_EQ(proc->Signal(), SIGKILL);
  EXPECT_GT(out.bytes_, 0u);
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// No descriptor, thread or zombie outlives Wait.
TEST(ProcessTest, ThousandRunsLeaveNothing) {
  // A sanitizer's runtime starts its own helper thread with the process's
  // first thread: one run before counting lets it.
  BufferWriter first;
  auto warm = Process::Start(Context::Background(), Command{.Path = "/bin/true", .Stdout = &first});
  ASSERT_TRUE(warm && warm->Wait());
  const size_t fds_before = CountEntries("/proc/self/fd");
  const size_t threads_before = CountEntries("/proc/self/task");
  for (int i = 0; i < 1000; i++) {
    BufferWriter out, err;
    const std::string word = "run" + std::to_string(i);
    BufferReader in(ByteView(reinterpret_cast<const uint8_t*>(word.data()), word.size()));
    auto proc =
        Process::Start(Context::Background(), Command{.Path = "/bin/cat",
                                                      .Stdin = i % 2 == 0 ? &in : nullptr,
                                                      .Stdout = &out,
                                                      .Stderr = i % 3 == 0 ? &err : nullptr});
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE(proc->Wait());
    ASSERT_EQ(Text(out), i % 2 == 0 ? word : "");
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// Only the three standard streams reach the program.
TEST(ProcessTest, OtherDescriptorsClosed) {
  const int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  BufferWriter out;
  auto proc = Process::Start(Context::Background(),
                             Command{.Path = "/bin/ls", .Args = {"/proc/self/fd"}, .Stdout = &out});
  close(leaked);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->Wait());
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(Text(out), "0\n1\n2\n3\n");
}

// Extra descriptors arrive as 3, 4 in the order given, even when their
// numbers cross the targets; the environment gains the extra entries.
TEST(ProcessTest, ExtraDescriptorsAndEnvironment) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  BufferWriter out;
  // The child reads from its 4 (b's read end) and writes that to its 3.
  auto proc = Process::Start(
      Context::Background(),
      Command{.Path = "/bin/sh",
              .Args = {"-c", "read line <&4; printf '%s|%s' \"$line\" \"$EXTRA_ONE\" >&3; "
                             "ls /proc/self/fd"},
              .Stdout = &out,
              .ExtraFds = {a[1], b[0]},
              .ExtraEnv = {"EXTRA_ONE=first"}});
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_EQ(write(b[1], "ping\n", 5), 5);
  close(b[1]);
  close(a[1]);
  close(b[0]);
  ASSERT_TRUE(proc->Wait());
  char buf[64] = {};
  const ssize_t n = read(a[0], buf, sizeof buf - 1);
  close(a[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ping|first");
  // 0 to 4 and the descriptor ls opens for the listing.
  EXPECT_EQ(Text(out), "0\n1\n2\n3\n4\n5\n");
}

}  // namespace
}  // namespace quarrix::base

namespace quarrix::base {
namespace {

// Reads the terminal until want has appeared; false when it ended first.
bool ReadUntil(int fd, std::string& seen, const std::string& want) {
  char buf[512];
  while (seen.find(want) == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads until every holder of the terminal has gone (EIO).
void ReadToEnd(int fd, std::string& seen) {
  while (ReadUntil(fd, seen, "\x01never")) {
  }
}

TEST(PtyProcessTest, SessionTerminalAndResize) {
  // A bound on the whole case: the group's death ends every read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto pty = Process::StartPty(
      ctx,
      Command{.Path = "/bin/sh",
              .Args = {"-c",
                       "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$; stty size; "
                       "echo via-tty >/dev/tty; read line; stty size; echo got=$line; exit 4"}},
      WindowSize{.Rows = 33, .Cols = 101});
  ASSERT_TRUE(pty) << pty.error().Message();
  const int fd = pty->Master.Get();
  std::string seen;
  ASSERT_TRUE(ReadUntil(fd, seen, "via-tty")) << seen;
  const std::string own = std::to_string(pty->Proc.Pid());
  EXPECT_NE(seen.find("sid=" + own + " pid=" + own), std::string::npos) << seen;
  EXPECT_NE(seen.find("33 101"), std::string::npos) << seen;
  ASSERT_TRUE(pty->Resize(WindowSize{.Rows = 40, .Cols = 132}));
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  ReadToEnd(fd, seen);
  EXPECT_NE(seen.find("40 132"), std::string::npos) << seen;
  EXPECT_NE(seen.find("got=go"), std::string::npos) << seen;
  const Status st = pty->Proc.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(pty->Proc.ExitCode(), 4);
}

// Cancelling kills the session's whole group: the background child that
// also holds the terminal goes too, so its output side ends.
TEST(PtyProcessTest, CancelKillsTheGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pty = Process::StartPty(
      ctx, Command{.Path = "/bin/sh", .Args = {"-c", "sleep 600 & echo started; wait"}}, {});
  ASSERT_TRUE(pty) << pty.error().Message();
  std::string seen;
  ASSERT_TRUE(ReadUntil(pty->Master.Get(), seen, "started"));
  cancel();
  ReadToEnd(pty->Master.Get(), seen);
  const Status st = pty->Proc.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(pty->Proc.Signal(), SIGKILL);
}

TEST(PtyProcessTest, RefusesStreamsAndMissingPrograms) {
  BufferWriter out;
  auto with_stream =
      Process::StartPty(Context::Background(), Command{.Path = "/bin/true", .Stdout = &out}, {});
  ASSERT_FALSE(with_stream);
  auto missing =
      Process::StartPty(Context::Background(), Command{.Path = "quarrix-no-such-program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFoundInPath));
}

TEST(PtyProcessTest, RunsLeaveNothing) {
  const size_t fds_before = CountEntries("/proc/self/fd");
  for (int i = 0; i < 50; i++) {
    auto pty = Process::StartPty(Context::Background(),
                                 Command{.Path = "/bin/sh", .Args = {"-c", "echo x"}}, {});
    ASSERT_TRUE(pty) << pty.error().Message();
    std::string seen;
    ReadToEnd(pty->Master.Get(), seen);
    ASSERT_TRUE(pty->Proc.Wait());
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// True once pid has been reaped by someone (not merely ended).
bool Reaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

TEST(DetachedProcessTest, StartCheck) {
  struct Case {
    std::string name;
    std::string path;
    std::string script;
    std::string want_error;  // empty: started
  };
  const Case cases[] = {
      {"ends well at once", "/bin/sh", "exit 0", ""},
      {"fails at once", "/bin/sh", "exit 3", "exit status 3"},
      {"killed at once", "/bin/sh", "kill -9 $$", "signal 9"},
      {"missing program", "quarrix-no-such-program", "",
       "exec: \"quarrix-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A check far longer than any case: an early end returns at once.
    auto pid = Process::StartDetached(Context::Background(),
                                      Command{.Path = c.path, .Args = {"-c", c.script}},
                                      std::chrono::hours(1));
    if (c.want_error.empty()) {
      ASSERT_TRUE(pid) << pid.error().Message();
      EXPECT_TRUE(Reaped(*pid));
    } else {
      ASSERT_FALSE(pid);
      EXPECT_EQ(pid.error().Message(), c.want_error);
    }
  }
}

// A launcher that runs past its check outlives the caller's context in a
// session of its own, and is reaped once it ends; nothing is left open.
TEST(DetachedProcessTest, OutlivesTheContextAndIsReaped) {
  const size_t fds_before = CountEntries("/proc/self/fd");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pid = Process::StartDetached(ctx, Command{.Path = "/bin/sleep", .Args = {"600"}},
                                    std::chrono::milliseconds(50));
  ASSERT_TRUE(pid) << pid.error().Message();
  cancel();
  EXPECT_EQ(getsid(*pid), *pid);
  EXPECT_EQ(kill(*pid, 0), 0);
  EXPECT_FALSE(Reaped(*pid));
  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(testing::Eventually([&] { return Reaped(*pid); }));
  // The reaper's own wake-up descriptor stays for the program's life.
  EXPECT_LE(CountEntries("/proc/self/fd"), fds_before + 1);

  // A context that has ended already starts nothing.
  auto ended = Process::StartDetached(ctx, Command{.Path = "/bin/true"});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
}

}  // namespace
}  // namespace quarrix::base

namespace quarrix::base {
namespace {

// A child speaking on both standard streams through one connection.
TEST(ProcessTest, StreamsOnAChildPipe) {
  auto pipe = ChildPipe();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  auto& [mine, child] = *pipe;
  auto proc =
      Process::Start(Context::Background(), Command{.Path = "/bin/sh",
                                                    .Args = {"-c", "read line; echo \"got $line\""},
                                                    .StdinFd = child.Get(),
                                                    .StdoutFd = child.Get()});
  ASSERT_TRUE(proc) << proc.error().Message();
  child = UniqueFd();
  ASSERT_TRUE(WriteAll(*mine, AsBytes("hello\n")));
  auto out = ReadAllLimited(*mine, 100);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(std::string(out->begin(), out->end()), "got hello\n");
  ASSERT_TRUE(proc->Wait());
}

}  // namespace
}  // namespace quarrix::base
