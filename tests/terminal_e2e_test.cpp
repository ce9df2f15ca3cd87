// Commands, shells, diagnoses and privileged actions end to end: the
// console's own client against the test device's shell (a real /bin/sh on a
// pseudo-terminal, commands by fork and exec) and fake service manager,
// over the loopback relay and direct TCP. Interactive shells run on a
// pseudo-terminal on the console's side too, whose mode must come back
// after every kind of end. Audit records are read back with the log's
// own reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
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
#include "internal/privileged/protocol.h"
#include "internal/state/test_util.h"
#include "internal/streamlife/idle.h"
#include "internal/terminal/protocol.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/owner_executor.h"
#include "testing/device/privileged.h"
#include "testing/device/shell.h"
#include "testing/network/relay.h"
#include "tests/rig/console_test.h"

namespace quarrix {
namespace {

using admincore::Client;
using admincore::Config;
using namespace std::chrono_literals;

// The console and the device are given the same route and token, here through StartConsole and
// ServeOnRelay, so that the relay can bring the two together.
const std::string kRoute = "device-ops";
const std::string kToken(40, 't');
// Shorter than the 30 s of Bounded, so a helper thread that waits in vain gives up while the
// session it drives still has a deadline to end it.
constexpr base::Duration kWait = 20s;

// Each call starts a new 30 s limit. The cancel function is dropped, so a test that has to end a
// session early wraps the result in base::WithCancel.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 30s).first; }

std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes Bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Runs the console's own client against one paired device. A test first calls PairAndStart with
// the grant it needs, then drives client_ and compares up to three views of the same operation:
// what the call returned, what the device's services logged, and the audit records on the
// console's disk.
class TerminalE2ETest : public testing::ConsoleTest {
 protected:
  // Starts the console without a device; pairing is left to each test because the grants differ.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartConsole({kRoute}, kRoute, kToken)); }

  // The four-message exchange through files, then the device waiting on
  // the relay with its shell and privileged services.
  void PairAndStart(state::Permission grant) {
    // Pairing comes first because the device's options, with its identity, are built from the
    // result.
    auto paired = testing::PairDevice(*client_, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    agent_opts_ = paired->Options();
    // The handler names are the stream types the console opens, so a changed name here would leave
    // that stream without a service.
    agent_opts_.handlers["shell"] = shell_->Handler();
    agent_opts_.handlers["privileged-action"] = privileged_->Handler();
    // Without an owner account there is no owner-native handler and owner_log_ stays null, so a
    // test may read the log only after pairing with an account. The shell handler sits behind the
    // executor.
    if (!grant.OwnerAccount.empty()) {
      owner_log_ = std::make_shared<testing::OwnerExecutorLog>();
      agent_opts_.handlers["owner-native"] = testing::OwnerExecutor(
          {.account = grant.OwnerAccount, .next = shell_->Handler()}, owner_log_);
    }
    // The agent gets a copy, so agent_opts_ stays whole as the baseline from which tests derive
    // faults and to which they return.
    agent_ = std::make_unique<testing::Agent>(AgentOptions());
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  testing::AgentOptions AgentOptions() const { return testing::CopyOptions(agent_opts_); }

  // The last two records: one operation's "started" and its final record,
  // which must describe the same event.
  std::pair<audit::Record, audit::Record> LastOperation() const {
    // Reads the log afresh and takes its tail, which fits one operation only because the tests run
    // them one after another. Call it right after the operation to be checked.
    const auto got = AuditRecords();
    EXPECT_GE(got.size(), 2u);
    // The EXPECT above does not stop the function. With one record, size() - 2 would wrap around
    // to a huge index, so empty records are returned instead.
    if (got.size() < 2) return {};
    // These refer into the local vector; the returned pair holds copies, so callers can keep it.
    const audit::Record& a = got[got.size() - 2];
    const audit::Record& b = got.back();
    // The first record is written before the outcome is known, so it can carry neither a reason
    // nor a byte count.
    EXPECT_EQ(a.Result, "started");
    EXPECT_EQ(a.ReasonCode, "");
    EXPECT_EQ(a.Bytes, 0);
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.SessionID, b.SessionID);
    EXPECT_EQ(a.RequestID, b.RequestID);
    EXPECT_EQ(a.Action, b.Action);
    EXPECT_EQ(a.Resource, b.Resource);
    EXPECT_EQ(a.AgentSubject, "edge");
    EXPECT_EQ(a.AuthorizationKind, "direct-pairing");
    return {a, b};
  }

  // The fixture keeps its own handles to the services it gives the device, so a test can switch
  // faults and read their logs while the agent is running.
  std::shared_ptr<testing::DeviceShell> shell_ = testing::DeviceShell::Make();
  std::shared_ptr<testing::DevicePrivileged> privileged_ = testing::DevicePrivileged::Make();
  std::shared_ptr<testing::OwnerExecutorLog> owner_log_;
  testing::AgentOptions agent_opts_;
  // Declared last and so destroyed first, before the services and logs above that its handlers
  // use.
  std::unique_ptr<testing::Agent> agent_;  // stops before the relay
};

// Names no owner account, so PairAndStart leaves out the owner-native handler. The privileged
// action tests use this grant as well.
const state::Permission kShell = [] {
  state::Permission p;
  p.Diagnostic = true;
  p.Shell = true;
  return p;
}();

// The loops declare one per case, so a command is compared with its own output and not with that
// of the case before.
struct Captured {
  base::BufferWriter out, err;
};

// The default context is evaluated at each call, so each command gets its own 30 s. Without input
// the command still gets a reader, one that is at its end from the start, so a program like cat
// finishes.
admincore::ShellOutcome ExecCaptured(const Client& c, std::vector<std::string> args, Captured& cap,
                            std::string_view input = "",
                            const base::Context& ctx = Bounded()) {
  base::BufferReader in(Bytes(input));
  return c.Exec(ctx, std::move(args), &in, &cap.out, &cap.err);
}

TEST_F(TerminalE2ETest, ExecReturnsExitCodesOutputAndStandardError) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  // The exit status is a code and a signal. A command killed by signal 9 gives {137, 9}, the code
  // being 128 + 9; a normal exit has signal 0.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    terminal::ExitStatus exit;
    std::string out, err;
  };
  // The text that "seq 1 20000" prints: 18 + 270 + 3600 + 45000 + 60006 = 108894 bytes for numbers
  // of one to five digits, each with its line feed.
  std::string seq;
  for (int i = 1; i <= 20000; i++) seq += std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", {3, 0}, "out\n", "err\n"},
      {{"cat"}, "fed through standard input", {0, 0}, "fed through standard input", ""},
      {{"sh", "-c", "kill -9 $$"}, "", {137, 9}, "", ""},
      // Its output closed, a command still finishing keeps its own exit.
      {{"sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, "", {4, 0}, "", ""},
      {{"/nonexistent/program"}, "", {127, 0}, "", "exec failed\n"},
      // More output than one message carries, in order.
      {{"sh", "-c", "seq 1 20000"}, "", {0, 0}, seq, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Captured cap;
    auto [exit, info, err] = ExecCaptured(*client_, c.args, cap, c.input);
    // A nonzero exit is a result, not an error: codes 3, 127 and 137 come back with err
    // successful, even when the program could not be started.
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(Text(cap.out.Data()), c.out);
    EXPECT_EQ(Text(cap.err.Data()), c.err);
    EXPECT_EQ(info.StreamType, "shell");
    EXPECT_EQ(info.Transport, "relay-wss");
    auto [started, final] = LastOperation();
    EXPECT_EQ(started.Type, "exec");
    EXPECT_EQ(started.SessionID, info.SessionID);
    EXPECT_EQ(started.RequestID, "");
    // The record says "exited" whatever the code, so a killed or missing program is not a failed
    // operation in the log. Commands record no byte count.
    EXPECT_EQ(final.Result, "exited");
    EXPECT_EQ(final.ReasonCode, "");
    EXPECT_EQ(final.Bytes, 0);
  }
  const auto opens = shell_->Opens();
  // One open per case, in order, so opens[0] belongs to the first case.
  ASSERT_EQ(opens.size(), cases.size());
  EXPECT_EQ(opens[0].version, 2);
  EXPECT_EQ(opens[0].mode, "exec");
  // Exec is given no terminal here, yet the open still carries a size, 24 rows by 80 columns.
  EXPECT_EQ(opens[0].rows, 24u);
  EXPECT_EQ(opens[0].cols, 80u);

  // Nothing to run: nothing opened, nothing recorded.
  const size_t before = AdminUpgrades(), records = AuditRecords().size();
  Captured cap;
  auto [exit, info, err] = ExecCaptured(*client_, {}, cap);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "remote exec requires a command");
  // An empty Info tells the caller that no session was ever made.
  EXPECT_EQ(info, session::Info{});
  EXPECT_EQ(AdminUpgrades(), before);
  EXPECT_EQ(AuditRecords().size(), records);
}

// Works below Client::Exec: it opens the stream on a given address and runs the terminal client on
// it directly, so it looks at no audit records.
TEST_F(TerminalE2ETest, ExecOverDirectTCP) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  // Port 0 lets the system choose a free port; the returned address holds the real one. It is
  // passed on directly instead of being learned from the device's offer.
  const std::string address = agent_->ListenDirect("127.0.0.1:0").value();
  auto s = admincore::openFreshOn(*client_, Bounded(), "shell", address, "generation-1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Info.Transport, "direct-tcp");
  base::BufferReader in(Bytes("direct"));
  Captured cap;
  terminal::ClientOptions opts;
  opts.Input = &in;
  opts.Output = &cap.out;
  opts.ErrorOutput = &cap.err;
  // One command shows three things at once: input comes back as output, standard error stays apart
  // from it, and the exit code arrives after both.
  opts.Command = {"sh", "-c", "cat; echo ' done' >&2; exit 9"};
  auto exit = terminal::RunClient(Bounded(), *s->Secure, s->Info, opts);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(*exit, (terminal::ExitStatus{9, 0}));
  EXPECT_EQ(Text(cap.out.Data()), "direct");
  EXPECT_EQ(Text(cap.err.Data()), " done\n");
  EXPECT_TRUE(s->Close());
  // Pairing went through files and the stream over TCP, so the console never had to connect to the
  // relay.
  EXPECT_EQ(AdminUpgrades(), 0u);
}

TEST_F(TerminalE2ETest, DeviceFaultsFailTheCommandAndItsRecord) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  struct Case {
    const char* name;
    testing::DeviceShellFaults faults;
    std::string want;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"wrong session", {.wrong_session = true},
       "shell open response does not match the authenticated session"},
      {"denied", {.deny = "exec-disabled"}, "shell request denied: exec-disabled"},
      {"duplicate exit", {.duplicate_exit = true}, "received duplicate exec exit"},
      {"output after exit", {.output_after_exit = true}, "received stdout after exec exit"},
      {"exit never confirmed", {.no_confirmation = true}, "read shell stream: "},
      {"gone mid-stream", {.close_after_output = true}, "read shell stream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole set of faults is replaced, so a flag from the case before does not linger.
    shell_->SetFaults(c.faults);
    Captured cap;
    auto [exit, info, err] = ExecCaptured(*client_, {"sh", "-c", "echo partial; exit 2"}, cap);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Message().starts_with(c.want)) << err.error().Message();
    // The command itself ends with 2. An exit that was not properly received and confirmed must
    // not be passed on, so the status stays empty beside the error.
    EXPECT_EQ(exit, terminal::ExitStatus{});
    // These faults strike after the session was authenticated, so the caller still learns which
    // session failed.
    EXPECT_FALSE(info.SessionID.empty());
    auto [started, final] = LastOperation();
    EXPECT_EQ(started.Type, "exec");
    EXPECT_EQ(final.Result, "failed");
    // The log keeps one common reason for all these faults; the particular cause goes to the
    // caller in the error.
    EXPECT_EQ(final.ReasonCode, "session-failed");
  }
}

TEST_F(TerminalE2ETest, CancelledAndIdleCommandsAreRecordedAsCanceled) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  {
    // The cancellable context keeps the 30 s limit of its parent, so a lost cancel cannot hang the
    // test.
    auto [ctx, cancel] = base::WithCancel(Bounded());
    // Cancel once the device runs the command: its input reached it.
    std::thread canceller([&, c = cancel] {
      // Cancelling earlier could hit the opening of the session instead of a running command. If
      // the wait runs out, the cancel still follows.
      shell_->WaitReceived([](const auto& types) { return !types.empty(); }, kWait);
      c();
    });
    Captured cap;
    // The single byte of input is what the canceller waits for; with no input the device might
    // receive nothing to wake it.
    auto [exit, info, err] = ExecCaptured(*client_, {"sleep", "30"}, cap, "x", ctx);
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(err);
    // What ended it, not what the stream saw of it.
    EXPECT_EQ(err.error().Message(), "context canceled");
    auto [started, final] = LastOperation();
    EXPECT_EQ(final.Result, "failed");
    // An end the console caused itself is kept apart from "session-failed", which stands for
    // faults of the device or the stream.
    EXPECT_EQ(final.ReasonCode, "client-canceled");
  }
  {
    // A caller's idle interval ends a silent command.
    const auto ctx = streamlife::WithIdle(Bounded(), 300ms);
    // "sleep 30" writes nothing and gets no input, so the 300 ms run out long before the command
    // or the context would end.
    Captured cap;
    auto [exit, info, err] = ExecCaptured(*client_, {"sleep", "30"}, cap, "", ctx);
    ASSERT_FALSE(err);
    EXPECT_TRUE(base::Is(err.error(), streamlife::ErrIdleTimeout)) << err.error().Message();
    auto [started, final] = LastOperation();
    EXPECT_EQ(final.Result, "failed");
    // The log does not tell an idle timeout from a cancel; only the returned error does.
    EXPECT_EQ(final.ReasonCode, "client-canceled");
  }
}

TEST_F(TerminalE2ETest, ABroadAuditLogRefusesCommandsBeforeTheDeviceIsContacted) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  Captured cap;
  std::vector<std::string> labels;
  // The trace collects step labels in the order they are reported. The same context serves both
  // commands below, so the list is cleared in between.
  auto ctx = admincore::WithConnectionTrace(
      Bounded(), [&](std::string_view l, base::Duration) { labels.emplace_back(l); });
  auto [exit, info, err] = ExecCaptured(*client_, {"true"}, cap, "", ctx);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(labels.front(), "audit-preflight");
  // Taking the last three labels shows that the "started" record is written before the command's
  // stream is reported, so a command leaves a trace even if its stream then breaks.
  const std::vector<std::string> tail(labels.end() - 3, labels.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"audit-start-key", "audit-start-record",
                                            "exec-stream"}));

  // The first command has already created the log, so there is a file to change. Mode 0644 lets
  // group and others read it.
  ASSERT_EQ(::chmod(admincore::auditLogPath(*client_).c_str(), 0644), 0);
  const size_t before = AdminUpgrades(), opens = shell_->Opens().size();
  labels.clear();
  auto [exit2, info2, refused] = ExecCaptured(*client_, {"true"}, cap, "", ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("prepare local shell audit: "))
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("audit log permissions are too broad"),
            std::string::npos);
  // One label means the call stopped at its first step, before a session was opened.
  EXPECT_EQ(labels, std::vector<std::string>{"audit-preflight"});
  EXPECT_EQ(info2, session::Info{});
  EXPECT_EQ(AdminUpgrades(), before);
  EXPECT_EQ(shell_->Opens().size(), opens);
}

TEST_F(TerminalE2ETest, OwnerShellsGetTheSessionIdleIntervalCommandsDoNot) {
  state::Permission owner = kShell;
  // With the account in the grant, PairAndStart adds the owner-native handler and the log read at
  // the end.
  owner.OwnerAccount = "alice";
  ASSERT_NO_FATAL_FAILURE(PairAndStart(owner));
  // The context names the account for the call, the grant names it for the device; here both say
  // "alice".
  const auto ctx = admincore::WithOwnerAccount(Bounded(), "alice");
  // A pipe is not a terminal, so the shell runs without a local terminal mode to change. Its input
  // comes from the buffer, not from the pipe.
  int not_tty[2];
  ASSERT_EQ(pipe(not_tty), 0);
  base::BufferReader in(Bytes("exit 4\n"));
  Captured cap;
  terminal::ClientOptions opts;
  opts.Input = &in;
  opts.Output = &cap.out;
  opts.ErrorOutput = &cap.err;
  opts.Stdin = not_tty[0];
  opts.Stdout = not_tty[1];
  session::Info seen;
  // The callback hands over the session's Info while Shell runs; it must name the same session as
  // the Info returned at the end.
  auto [exit, info, err] =
      client_->Shell(ctx, opts, [&](const session::Info& i) { seen = i; });
  close(not_tty[0]);
  close(not_tty[1]);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(exit.Code, 4);
  EXPECT_EQ(seen.SessionID, info.SessionID);
  auto [started, final] = LastOperation();
  EXPECT_EQ(started.Type, "shell");
  EXPECT_EQ(final.Result, "exited");

  Captured cap2;
  auto [exit2, info2, err2] = ExecCaptured(*client_, {"true"}, cap2, "", ctx);
  ASSERT_TRUE(err2) << err2.error().Message();
  // The device's threads write this log too, so the lock is held while it is read.
  std::lock_guard lk(owner_log_->mu);
  ASSERT_EQ(owner_log_->starts.size(), 2u);
  EXPECT_EQ(owner_log_->starts[0].Stream, "shell");
  EXPECT_EQ(owner_log_->starts[0].Version, 2);
  // Neither call sets an idle interval, as the context carries just the account and a deadline.
  // The shell's start still asks for 3600 s, one hour, while the command's start asks for 0 and
  // uses version 1.
  EXPECT_EQ(owner_log_->starts[0].IdleSeconds, 3600u);
  EXPECT_EQ(owner_log_->starts[1].Version, 1);
  EXPECT_EQ(owner_log_->starts[1].IdleSeconds, 0u);
}

// The console's side of an interactive shell: a pseudo-terminal whose
// slave is the local terminal, driven by typing into its master.
class LocalTerminal {
 public:
  LocalTerminal() {
    // A size unlike the 24 by 80 sent for commands, so the checks on the open can tell that it
    // came from this terminal.
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // Taken before any session touches the slave; ExpectRestored compares against it.
    EXPECT_EQ(tcgetattr(slave_, &original_), 0);
    input_ = std::make_unique<terminal::FileInput>(slave_);
    output_ = std::make_unique<terminal::FileOutput>(slave_);
    // Something has to keep reading the master: a pseudo-terminal buffers little, and a session
    // writing to the slave would block once it is full.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return;
        // Locked after the read, not around it, so WaitFor can look at the text while the reader
        // waits for more.
        std::lock_guard lk(mu_);
        seen_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // On Linux a blocked read of the master fails once no descriptor of the slave is open, so the
  // slave is closed first. The join must happen here, while mu_, cv_ and seen_ still exist.
  ~LocalTerminal() {
    close(slave_);
    close(master_);  // ends the reader
    reader_.join();
  }

  // Holds plain pointers to input_ and output_, so the options must not outlive this object.
  // Output and standard error both land on the one terminal, and so in seen_.
  terminal::ClientOptions Options() {
    terminal::ClientOptions o;
    o.Input = input_.get();
    o.Output = output_.get();
    o.ErrorOutput = output_.get();
    o.Stdin = slave_;
    o.Stdout = slave_;
    o.Term = "xterm";
    return o;
  }
  // What is written to the master arrives at the slave as typed keys. Lines end in "\r" because
  // that is what the Enter key sends.
  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Searches everything seen since the start, including the echo of typed keys. Wait for text that
  // has not appeared before and is not part of what was typed.
  bool WaitFor(std::string_view text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return seen_.find(text) != std::string::npos; });
  }
  // With these three flags off, keys pass one at a time, are not echoed locally, and Ctrl-C is a
  // plain byte for the remote shell instead of a local signal.
  bool IsRaw() const {
    termios now{};
    tcgetattr(slave_, &now);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
  }
  // The slave's mode is exactly what it was before the session.
  void ExpectRestored() const {
    termios now{};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_iflag, original_.c_iflag);
    EXPECT_EQ(now.c_oflag, original_.c_oflag);
    EXPECT_EQ(now.c_cflag, original_.c_cflag);
    EXPECT_EQ(now.c_lflag, original_.c_lflag);
    EXPECT_EQ(0, memcmp(now.c_cc, original_.c_cc, sizeof now.c_cc));
  }
  int master() const { return master_; }

 private:
  int master_ = -1, slave_ = -1;
  termios original_{};
  std::unique_ptr<terminal::FileInput> input_;
  std::unique_ptr<terminal::FileOutput> output_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never cleared.
  std::string seen_;
};

TEST_F(TerminalE2ETest, InteractiveShellRestoresTheLocalTerminalOnEveryEnd) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  struct Case {
    const char* name;
    testing::DeviceShellFaults faults;
    // Ends the session once the prompt is shown.
    std::function<void(LocalTerminal&, base::CancelFunc&)> end;
    // The reason is compared only when ok is false; the "exit" case leaves it empty.
    bool ok;
    std::string reason;
  };
  // The SIGINT case signals the test process itself. The session must be handling the signal by
  // then, or its default action would end the whole test program; waiting for the prompt first
  // sees to that.
  const std::vector<Case> cases = {
      {"exit", {},
       [](LocalTerminal& t, base::CancelFunc&) { t.Type("echo hi-$((6*7)); exit 5\r"); }, true,
       ""},
      {"device crash", {.close_on_input = true},
       [](LocalTerminal& t, base::CancelFunc&) { t.Type("x"); }, false, "session-failed"},
      {"cancelled context", {}, [](LocalTerminal&, base::CancelFunc& c) { c(); }, false,
       "client-canceled"},
      {"SIGINT", {}, [](LocalTerminal&, base::CancelFunc&) { ::kill(::getpid(), SIGINT); },
       false, "client-canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->SetFaults(c.faults);
    // A new terminal per case, since WaitFor would otherwise find the prompt of the case before.
    LocalTerminal term;
    auto [ctx, cancel] = base::WithCancel(Bounded());
    std::atomic<bool> was_raw{false};
    // Shell blocks until the session ends, so the ending has to come from a second thread, started
    // beforehand.
    std::thread driver([&, cancel = cancel] {
      // If no prompt comes, was_raw stays false and fails the test, and the context's 30 s limit
      // ends the shell.
      if (!term.WaitFor("$ ")) return;
      // Read before the session is ended, as the mode is put back afterwards.
      was_raw = term.IsRaw();
      // The captured cancel is const inside the lambda, while end takes a reference it may change,
      // so it gets a copy.
      base::CancelFunc cf = cancel;
      c.end(term, cf);
    });
    auto [exit, info, err] = client_->Shell(ctx, term.Options());
    driver.join();
    EXPECT_TRUE(was_raw);
    term.ExpectRestored();
    auto [started, final] = LastOperation();
    EXPECT_EQ(started.Type, "shell");
    if (c.ok) {
      ASSERT_TRUE(err) << err.error().Message();
      EXPECT_EQ(exit.Code, 5);
      // The typed line holds "hi-$((6*7))", so "hi-42" cannot be its echo: the remote shell must
      // have worked it out.
      EXPECT_TRUE(term.WaitFor("hi-42"));
      EXPECT_EQ(final.Result, "exited");
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(exit, terminal::ExitStatus{});
      EXPECT_EQ(final.Result, "failed");
      EXPECT_EQ(final.ReasonCode, c.reason);
    }
  }
  // The local size went out with the open.
  EXPECT_EQ(shell_->Opens().front().version, 1);
  EXPECT_EQ(shell_->Opens().front().rows, 30u);
  EXPECT_EQ(shell_->Opens().front().cols, 100u);
}

TEST_F(TerminalE2ETest, SizeChangesReachTheDevicesTerminal) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  LocalTerminal term;
  // The caller's own source of sizes, used beside the local terminal's window; both must reach the
  // device in one session.
  auto queue = std::make_shared<terminal::SizeQueue>();
  terminal::ClientOptions opts = term.Options();
  opts.Resize = queue;
  std::thread driver([&] {
    ASSERT_TRUE(term.WaitFor("$ "));
    // From the caller's queue: out-of-range sizes are dropped.
    queue->Send({0, 80});
    queue->Send({40, 5000});
    queue->Send({40, 132});
    // The command below must not run before the new size has arrived, or it would print the old
    // one.
    ASSERT_TRUE(shell_->WaitResize(40, 132, kWait));
    term.Type("stty size\r");
    // The device's log shows that the message came; the answer of stty shows that its terminal
    // really changed.
    ASSERT_TRUE(term.WaitFor("40 132"));
    // From the local terminal's own window.
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 111;
    // This pseudo-terminal does not control the test process, so the system's own SIGWINCH would
    // not reach it. The signal is therefore sent by hand on the next line.
    ASSERT_EQ(ioctl(term.master(), TIOCSWINSZ, &ws), 0);
    ::kill(::getpid(), SIGWINCH);
    ASSERT_TRUE(shell_->WaitResize(33, 111, kWait));
    // The exit lets the Shell call on the main thread return.
    term.Type("stty size; exit\r");
    ASSERT_TRUE(term.WaitFor("33 111"));
  });
  auto [exit, info, err] = client_->Shell(Bounded(), opts);
  driver.join();
  ASSERT_TRUE(err) << err.error().Message();
  // Four sizes were sent and two arrive: {0, 80} has no rows and {40, 5000} too many columns. An
  // exact list also shows that none was sent twice.
  EXPECT_EQ(shell_->Resizes(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{40, 132}, {33, 111}}));
  term.ExpectRestored();
}

TEST_F(TerminalE2ETest, DiagnoseVerifiesRetriesAndReportsWithoutRecords) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  auto v = client_->Diagnose(Bounded());
  EXPECT_TRUE(v.Online);
  EXPECT_TRUE(v.Verified) << v.Error;
  EXPECT_TRUE(v.ErrorOrNil());
  EXPECT_GT(v.EndpointRTTMillis, 0);
  // Whole microseconds.
  EXPECT_LT(std::abs(v.EndpointRTTMillis * 1000 - std::round(v.EndpointRTTMillis * 1000)), 1e-6);
  EXPECT_EQ(v.Transport, "relay-wss");
  EXPECT_EQ(v.SessionID.size(), 32u);
  EXPECT_EQ(v.CheckedAt.size(), 20u);
  const std::string json = base::ToJSON(v);
  // Tests the start of the text, so the order of the fields matters as well as their names.
  EXPECT_TRUE(json.starts_with("{\"transport\":\"relay-wss\",\"endpoint_rtt_ms\":")) << json;

  // The device drops the first challenge: a new stream is opened after a
  // pause and that one answers. The fault is lifted as the second opening
  // starts, before it reaches the device.
  testing::AgentFaults drop = agent_opts_.faults;
  drop.close_at = testing::AgentStep::kDiagnostic;
  // Changes the running agent; agent_opts_ keeps the original faults for the way back.
  agent_->SetFaults(drop);
  int openings = 0;
  base::MonoTime first_failed{};
  base::Duration pause{};
  auto traced = admincore::WithConnectionTrace(Bounded(), [&](std::string_view l, base::Duration) {
    // Each opening reports "local-state" near its start. The && keeps other labels from being
    // counted, and the fault is lifted just once, at the second.
    if (l == "local-state" && ++openings == 2) {
      pause = base::MonoClock::now() - first_failed;
      agent_->SetFaults(agent_opts_.faults);
    }
    // Set again by each opening, but the pause has been taken by the time the second one reports
    // its total.
    if (l == "open-total") first_failed = base::MonoClock::now();
  });
  v = client_->Diagnose(traced);
  EXPECT_TRUE(v.Verified) << v.Error;
  EXPECT_EQ(openings, 2);
  // Counted from the end of the first opening, so it includes the failed challenge as well as the
  // wait before the retry.
  EXPECT_GE(pause, 300ms);

  // A wrong answer is no reason to try again.
  testing::AgentFaults wrong = agent_opts_.faults;
  wrong.challenge_mismatch = true;
  agent_->SetFaults(wrong);
  const size_t before = AdminUpgrades();
  v = client_->Diagnose(Bounded());
  // Online and Verified are separate answers: the device was reached and its session opened, but
  // its reply did not pass.
  EXPECT_TRUE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_FALSE(v.Error.empty());
  // One more connection than before, so there was no second attempt.
  EXPECT_EQ(AdminUpgrades(), before + 1);
  auto failed = v.ErrorOrNil();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "verification failed: " + v.Error);

  // A cancelled context, and a device that cannot be reached.
  auto [done, cancel] = base::WithCancel(Bounded());
  cancel();
  v = client_->Diagnose(done);
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.Error, "context canceled");
  EXPECT_FALSE(v.CheckedAt.empty());
  // A copy, so client_ keeps its working relay address.
  Config unreachable = config_;
  // Listening on port 0 and closing again yields a port on which, most likely, nothing answers.
  auto l = base::ListenTCP("127.0.0.1:0").value();
  unreachable.RelayURL = "wss://" + l->LocalAddr().address + "/v1/connect";
  ASSERT_TRUE(l->Close());
  // Keeps the attempt to a second instead of the configured limit.
  unreachable.ConnectTimeout = 1s;
  v = admincore::New(unreachable).value().Diagnose(Bounded());
  EXPECT_FALSE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_TRUE(v.Error.starts_with("relay rendezvous failed before timeout: ")) << v.Error;

  EXPECT_TRUE(AuditRecords().empty());
}

// A device that never answers the challenge costs the check its own 15
// seconds, not the caller's longer deadline.
TEST_F(TerminalE2ETest, DiagnoseIsBoundedWhateverTheDeviceDoes) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  testing::AgentFaults stall = agent_opts_.faults;
  stall.stall_at = testing::AgentStep::kDiagnostic;
  agent_->SetFaults(stall);
  // The check names the deadline, not the closing of the stream it caused:
  // first a caller's shorter one, then the check's own.
  // Whether the stream opened in time or not, the answer is the same.
  auto v = client_->Diagnose(base::WithTimeout(base::Context::Background(), 3s).first);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.Error, "context deadline exceeded");
  const auto started = base::MonoClock::now();
  v = client_->Diagnose(base::WithTimeout(base::Context::Background(), 90s).first);
  const base::Duration took = base::MonoClock::now() - started;
  EXPECT_TRUE(v.Online);
  EXPECT_FALSE(v.Verified);
  EXPECT_EQ(v.Error, "context deadline exceeded");
  EXPECT_GE(took, 15s);
  // The caller allows 90 s, so an end between 15 and 25 s must come from the check's own limit;
  // the 10 s of slack leave room for opening the session.
  EXPECT_LT(took, 25s);
}

TEST_F(TerminalE2ETest, PrivilegedActionsAndTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  testing::FakeUnit nginx;
  // More lines than a request may ask for: a tail of 500 out of 600 starts at 600 - 500 + 1 = 101,
  // as checked below.
  for (int i = 1; i <= 600; i++) nginx.journal.push_back("line " + std::to_string(i));
  privileged_->SetUnit("nginx.service", nginx);
  privileged_->SetUnit("db@main.service", {.active = "failed", .restart_fails = true});
  testing::FakeUnit chatty;
  // 100 lines of 1000 bytes make at least 100000 bytes, which must be cut to
  // privileged::kMaxOutput although the line limit allows them all.
  for (int i = 0; i < 100; i++) chatty.journal.push_back(std::string(1000, 'a' + i % 26));
  privileged_->SetUnit("chatty.service", chatty);

  {
    auto [r, err] = client_->PrivilegedAction(Bounded(), "service.status", "nginx.service", 0, 30s);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Stdout.find("Active: active (running)"), std::string::npos);
    auto [started, final] = LastOperation();
    EXPECT_EQ(started.Type, "privileged-action");
    // The identifier is fixed before the request goes out, so the caller's result, the "started"
    // record and the device's log can be matched.
    EXPECT_EQ(started.RequestID, r.RequestID);
    EXPECT_EQ(started.SessionID, r.SessionID);
    EXPECT_EQ(started.Action, "service.status");
    EXPECT_EQ(started.Resource, "nginx.service");
    EXPECT_EQ(final.Result, "completed");
    // A completed action records the size of its output, a failed one the size of its error text,
    // as the restart case below shows.
    EXPECT_EQ(final.Bytes, static_cast<int64_t>(r.Stdout.size()));
    const auto req = privileged_->Requests().back();
    EXPECT_EQ(req.request_id, r.RequestID);
    EXPECT_EQ(req.nonce.size(), 32u);
    const int64_t now = base::UnixSeconds(base::WallClock::now());
    EXPECT_GT(req.expires_at, now);
    // The request may live 30 s and expiry is counted in whole seconds; the extra second allows
    // for rounding.
    EXPECT_LE(req.expires_at, now + 31);
  }
  {
    auto [r, err] = client_->PrivilegedAction(Bounded(), "journal.tail", "nginx.service", 500, 30s);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_FALSE(r.Truncated);
    EXPECT_TRUE(r.Stdout.starts_with("line 101\n"));
    EXPECT_TRUE(r.Stdout.ends_with("line 600\n"));
  }
  {
    auto [r, err] = client_->PrivilegedAction(Bounded(), "journal.tail", "chatty.service", 100, 30s);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_TRUE(r.Truncated);
    EXPECT_LE(r.Stdout.size(), privileged::kMaxOutput);
    const std::string json = base::ToJSON(r);
    EXPECT_NE(json.find(",\"truncated\":true}"), std::string::npos);
  }
  {
    auto [r, err] = client_->PrivilegedAction(Bounded(), "service.restart", "db@main.service", 0, 30s);
    // A failed action returns both an error and a filled result, so the caller can still show the
    // exit code and the error text.
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Message().starts_with("privileged action failed (restart-failed): Job for db@main.service failed"))
        << err.error().Message();
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_FALSE(r.Stderr.empty());
    auto [started, final] = LastOperation();
    EXPECT_EQ(final.Result, "failed");
    EXPECT_EQ(final.ReasonCode, "restart-failed");
    EXPECT_EQ(final.Bytes, static_cast<int64_t>(r.Stderr.size()));
  }
  {
    auto [r, err] = client_->PrivilegedAction(Bounded(), "service.restart", "nginx.service", 0, 30s);
    ASSERT_TRUE(err) << err.error().Message();
    // Counted by the device: a restart must not be sent twice.
    EXPECT_EQ(privileged_->Restarts("nginx.service"), 1);
  }
}

// The device's reason code goes into the final record only when the log
// can hold it; otherwise a code of the console's own does, and the record is
// never lost.
TEST_F(TerminalE2ETest, DeviceReasonCodesTheLogCannotHoldAreReplaced) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  // The longest unit name whose records fit.
  const std::string unit = std::string(120, 'u') + ".service";
  // 120 letters and the 8 bytes of ".service" make 128, the audit field limit. One letter more is
  // refused in PrivilegedActionFailures.
  privileged_->SetUnit(unit, {});
  struct Case {
    const char* name;
    std::string code;
    std::string recorded;
  };
  // The limit counts bytes: 128 are kept and 129 replaced. Text outside ASCII is kept as it is,
  // while line breaks are not.
  const std::vector<Case> cases = {
      {"line feed", "restart-failed\nforged", "invalid-device-code"},
      {"carriage return", "restart-failed\rforged", "invalid-device-code"},
      {"129 bytes", std::string(129, 'c'), "invalid-device-code"},
      {"128 bytes", std::string(128, 'c'), std::string(128, 'c')},
      {"UTF-8 text", "échec", "échec"},
  };
  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    privileged_->SetFaults({.code = c.code});
    auto [r, err] = client_->PrivilegedAction(Bounded(), "service.restart", unit, 0, 30s);
    ASSERT_FALSE(err);
    // The caller still gets the device's own error; replacing the code concerns just the record.
    EXPECT_TRUE(base::As<privileged::RemoteError>(err.error())) << err.error().Message();
    EXPECT_EQ(r.ExitCode, 1);
    // Each action adds a "started" and a final record, so five cases leave ten.
    records += 2;
    ASSERT_EQ(AuditRecords().size(), records);
    auto [started, final] = LastOperation();
    EXPECT_EQ(started.Resource, unit);
    EXPECT_EQ(final.Result, "failed");
    EXPECT_EQ(final.ReasonCode, c.recorded);
    EXPECT_EQ(final.Bytes, static_cast<int64_t>(r.Stderr.size()));
  }
}

TEST_F(TerminalE2ETest, PrivilegedActionFailures) {
  ASSERT_NO_FATAL_FAILURE(PairAndStart(kShell));
  privileged_->SetUnit("nginx.service", {});
  // Refused by the console itself: nothing opened, nothing recorded.
  struct Refusal {
    std::string action, resource;
    uint16_t limit;
    base::Duration timeout;
    std::string want;
  };
  // Several of these sit one step past a limit: 501 lines, 121 s, and a name of 121 + 8 = 129
  // bytes.
  const std::vector<Refusal> refusals = {
      {"service.stop", "nginx.service", 0, 30s, "invalid privileged action or resource"},
      {"service.status", "nginx", 0, 30s, "invalid privileged action or resource"},
      {"journal.tail", "nginx.service", 501, 30s, "journal tail limit must be between 1 and 500"},
      {"service.status", "nginx.service", 0, 121s,
       "privileged action lifetime must be between zero and two minutes"},
      // A name the protocol allows whose record could not be written.
      {"service.status", std::string(121, 'u') + ".service", 0, 30s,
       "privileged action resource exceeds the audit field limit of 128 bytes"},
  };
  for (const Refusal& c : refusals) {
    auto [r, err] = client_->PrivilegedAction(Bounded(), c.action, c.resource, c.limit, c.timeout);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), c.want);
  }
  EXPECT_EQ(AdminUpgrades(), 0u);
  EXPECT_TRUE(AuditRecords().empty());

  struct Fault {
    const char* name;
    testing::DevicePrivilegedFaults faults;
    base::Duration timeout;
    // A predicate, because some failures are known by their message and others by their kind.
    std::function<bool(const base::Error&)> check;
  };
  const std::vector<Fault> faults = {
      {"answer for another request", {.wrong_request_id = true}, 30s,
       [](const base::Error& e) { return e.Message() == "invalid privileged action response"; }},
      {"oversized output", {.oversized = true}, 30s,
       [](const base::Error& e) { return e.Message() == "invalid privileged action response"; }},
      {"closed unanswered", {.close_unanswered = true}, 30s,
       [](const base::Error& e) { return base::Is(e, base::ErrEOF); }},
      // The expiry is in whole seconds: 4 to 5 s from now. A slow opening
      // may leave the request expired before it is sent; either way the
      // stall ends with the request's life.
      {"stalled until the request expires", {.stall = true}, 5s,
       [](const base::Error& e) {
         return base::Is(e, base::ErrDeadlineExceeded) ||
                e.Message() == "privileged action request is expired or exceeds lifetime";
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    privileged_->SetFaults(f.faults);
    const auto started_at = base::MonoClock::now();
    auto [r, err] = client_->PrivilegedAction(Bounded(), "service.status", "nginx.service", 0, f.timeout);
    ASSERT_FALSE(err);
    EXPECT_TRUE(f.check(err.error())) << err.error().Message();
    // Well below the 30 s of the context, so the stalled case has to end with the request's own 5
    // s.
    EXPECT_LT(base::MonoClock::now() - started_at, 10s);
    // Zero does not mean success here: no valid answer came, so the result holds just its
    // identifiers and the error must be looked at first.
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Stdout.empty());
    EXPECT_FALSE(r.RequestID.empty());
    auto [started, final] = LastOperation();
    EXPECT_EQ(final.Result, "failed");
    // No usable reason came from the device, so the console records a code of its own.
    EXPECT_EQ(final.ReasonCode, "action-failed");
    EXPECT_EQ(final.Bytes, 0);
  }

  // A cancelled context ends a stalled exchange before its expiry.
  privileged_->SetFaults({.stall = true});
  auto [ctx, cancel] = base::WithCancel(Bounded());
  // The cases above have already left requests in the log, so the canceller waits for one more
  // than there are now.
  const size_t before = privileged_->Requests().size();
  std::thread canceller([&, c = cancel] {
    privileged_->WaitRequests(before + 1, kWait);
    c();
  });
  const auto started_at = base::MonoClock::now();
  // 120 s is the longest lifetime the console accepts, so the request does not expire while the
  // cancel is on its way.
  auto [r, err] = client_->PrivilegedAction(ctx, "service.status", "nginx.service", 0, 120s);
  canceller.join();
  ASSERT_FALSE(err);
  EXPECT_LT(base::MonoClock::now() - started_at, 30s);
}

}  // namespace
}  // namespace quarrix
