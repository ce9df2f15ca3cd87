/*
 * Checks the record validators, the size queue and whole console sessions held against a scripted
 * device. In a session test RunClient runs on the test's thread at one end of a connected pair,
 * while a device thread at the other end reads the open request, answers it and plays the test's
 * steps. Tests that look at what the device received first close the console's end, which ends the
 * device's Drain, and then join the thread; only after that are the collected messages read
 * without a lock. Input, output and terminal descriptors come from the fixture, so no session
 * touches the real terminal.
 */
#include "internal/terminal/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "internal/protocol/frame.h"
#include "internal/terminal/protocol.h"

namespace quarrix::terminal {
namespace {

using namespace std::chrono_literals;

// A version 2 request that passes every check, so a case can change one thing and tie the
// resulting error to that change. The ID of 32 zeros counts as lower-case hex.
OpenRequest ExecRequest(std::vector<std::string> command) {
  OpenRequest r;
  r.Version = kExecVersion;
  r.RequestID = std::string(32, '0');
  r.Term = "xterm";
  r.Rows = 24;
  r.Cols = 80;
  r.Mode = std::string(kModeExec);
  r.Command = std::move(command);
  return r;
}

TEST(ProtocolTest, OpenRequestChecks) {
  struct Case {
    const char* name;
    std::function<void(OpenRequest&)> change;
    std::string want;  // empty: valid
  };
  // Limits are tested from both sides: terminal names of 64 and 65 characters, 256 and 257
  // arguments, 65,536 and 65,537 bytes. The zero-byte case passes its length 3 explicitly, because
  // a string built from the bare literal would end at "a" and be valid.
  const std::vector<Case> cases = {
      {"exec", [](OpenRequest&) {}, ""},
      {"shell",
       [](OpenRequest& r) {
         // ExecRequest fills both the mode and the command, and version 1 refuses either one, so
         // changing the version alone would not give a valid shell request.
         r.Version = kShellVersion;
         r.Mode.clear();
         r.Command.clear();
       },
       ""},
      {"short id", [](OpenRequest& r) { r.RequestID.pop_back(); }, "invalid shell open request"},
      {"upper-case id", [](OpenRequest& r) { r.RequestID = std::string(32, 'A'); },
       "invalid shell open request"},
      {"term with space", [](OpenRequest& r) { r.Term = "xterm 256"; }, "invalid terminal type"},
      {"term of 65", [](OpenRequest& r) { r.Term = std::string(65, 'x'); },
       "invalid terminal type"},
      {"term of 64", [](OpenRequest& r) { r.Term = std::string(64, 'x'); }, ""},
      {"empty term", [](OpenRequest& r) { r.Term.clear(); }, "invalid terminal type"},
      {"zero rows", [](OpenRequest& r) { r.Rows = 0; }, "invalid terminal dimensions"},
      {"4097 cols", [](OpenRequest& r) { r.Cols = 4097; }, "invalid terminal dimensions"},
      {"shell with mode", [](OpenRequest& r) { r.Version = kShellVersion; },
       "shell v1 request contains unsupported fields"},
      {"version 3", [](OpenRequest& r) { r.Version = 3; }, "unsupported terminal open version"},
      {"exec without mode", [](OpenRequest& r) { r.Mode.clear(); },
       "exec v2 request has invalid mode"},
      {"no command", [](OpenRequest& r) { r.Command.clear(); }, "invalid exec command"},
      {"257 arguments", [](OpenRequest& r) { r.Command.assign(257, "a"); },
       "invalid exec command"},
      {"256 arguments", [](OpenRequest& r) { r.Command.assign(256, "a"); }, ""},
      {"one empty argument", [](OpenRequest& r) { r.Command = {""}; }, "invalid exec argument"},
      {"later empty argument", [](OpenRequest& r) { r.Command = {"echo", ""}; }, ""},
      {"zero byte", [](OpenRequest& r) { r.Command = {"echo", std::string("a\0b", 3)}; },
       "invalid exec argument"},
      {"65,536 bytes", [](OpenRequest& r) { r.Command = {std::string(65536, 'a')}; }, ""},
      {"65,537 bytes",
       [](OpenRequest& r) { r.Command = {std::string(65000, 'a'), std::string(537, 'b')}; },
       "exec command exceeds limit"},
  };
  for (const Case& c : cases) {
    OpenRequest r = ExecRequest({"true"});
    c.change(r);
    // The status is true on success, and its error is read only on the failing branch, after
    // ASSERT_FALSE has made sure there is one. A failed ASSERT leaves the whole test, so later
    // cases then do not run.
    auto st = validateOpenRequest(r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// Builds a message of the current version with sizes, exit code and signal left at zero. With the
// default empty data this is a valid exit but an invalid output, which the cases below use.
Message Msg(std::string_view type, std::string data = "") {
  Message m;
  m.Version = kMessageVersion;
  m.Type = std::string(type);
  m.Data.assign(data.begin(), data.end());
  return m;
}

TEST(ProtocolTest, ServerMessageChecks) {
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  };
  // Valid output apart from its version, so the version check alone can refuse it.
  Message v2 = Msg(kTypeOutput, "x");
  v2.Version = 2;
  // Exit records may carry a code and a signal but no size; a single non-zero dimension is enough
  // to be refused.
  Message exit_rows = Msg(kTypeExitConfirmed);
  exit_rows.Rows = 3;
  // The input message is well formed but travels from console to device, so the check for the
  // device's messages does not know its type.
  const std::vector<Case> cases = {
      {"output", Msg(kTypeOutput, "x"), ""},
      {"32,768 bytes", Msg(kTypeStderr, std::string(32768, 'x')), ""},
      {"32,769 bytes", Msg(kTypeOutput, std::string(32769, 'x')), "invalid shell output message"},
      {"empty output", Msg(kTypeOutput), "invalid shell output message"},
      {"exit with data", Msg(kTypeExit, "x"), "invalid shell exit message"},
      {"confirmation with rows", exit_rows, "invalid shell exit message"},
      {"console's type", Msg(kTypeInput, "x"), "unknown shell server message"},
      {"version 2", v2, "unsupported shell message version"},
  };
  for (const Case& c : cases) {
    auto st = validateServerMessage(c.msg);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// A device written as a script: it reads the open, answers and then runs
// the test's steps; everything the console sent is kept.
class RunClientTest : public ::testing::Test {
 protected:
  // Builds a fresh connection pair and options for a shell session. The session ID set here is the
  // one the scripted device sends back, and a different one makes the open fail.
  void SetUp() override {
    auto p = base::Pipe();
    ASSERT_TRUE(p);
    console_ = std::move(p->first);
    device_ = std::move(p->second);
    info_.StreamType = "shell";
    info_.SessionID = std::string(32, 'c');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Not terminals: no raw mode, no window size.
    not_tty_[0] = fds[0];
    not_tty_[1] = fds[1];
    // Explicit descriptors keep the options away from -1, which would select the process's own
    // standard input and output and make results depend on where the tests run.
    opts_.Stdin = not_tty_[0];
    opts_.Stdout = not_tty_[1];
    // An input that is already at its end makes the console send eof without waiting, which
    // several scripts rely on as the first message.
    opts_.Input = &empty_;
    opts_.Output = &out_;
    opts_.ErrorOutput = &err_;
  }
  // The console's end is closed before the join, because a device thread waiting for the next
  // message ends only when its read fails; joining first could wait forever. Tests that joined the
  // thread themselves leave it not joinable, hence the check.
  void TearDown() override {
    base::IgnoreError(console_->Close());
    if (device_thread_.joinable()) device_thread_.join();
    close(not_tty_[0]);
    close(not_tty_[1]);
  }

  struct Device {
    base::Conn& conn;
    OpenRequest open;
    base::Status Send(const Message& m) { return protocol::Write(conn, m); }
    // The next message from the console, or nothing once it closed.
    std::optional<Message> Next() {
      Message m;
      // Every read failure counts as the end of the stream, so a script cannot tell a closed
      // console from a record that did not decode.
      if (!protocol::Read(conn, m)) return std::nullopt;
      return m;
    }
  };

  // Answers the open with accept (changed by answer), then runs script.
  void Script(std::function<void(Device&)> script,
              std::function<void(OpenResponse&)> answer = nullptr) {
    // The script and the answer are captured by copy, since Script returns while the thread still
    // runs them. Capturing this is possible because TearDown joins the thread before the fixture
    // goes away.
    device_thread_ = std::thread([this, script, answer] {
      Device d{*device_, {}};
      if (!protocol::Read(*device_, d.open)) return;
      {
        // Tests compare open_ after joining the device thread, and the join orders this write
        // before their reads.
        std::lock_guard lk(mu_);
        open_ = d.open;
      }
      OpenResponse resp;
      // The version, request ID and session ID must match what the console expects. The answer
      // hook runs after they are filled in, so a case can spoil exactly one of them.
      resp.Version = d.open.Version;
      resp.RequestID = d.open.RequestID;
      resp.Accepted = true;
      resp.SessionID = info_.SessionID;
      if (answer) answer(resp);
      if (!protocol::Write(*device_, resp)) return;
      script(d);
    });
  }

  // Every message until the console closes.
  static std::vector<Message> Drain(Device& d) {
    // Blocks until the console's end is closed. RunClient leaves the connection open when it
    // returns, so the test has to close it before joining a thread that drains.
    std::vector<Message> got;
    while (auto m = d.Next()) got.push_back(*m);
    return got;
  }

  // The options are passed by value, so opts_ is unchanged afterwards and can be compared with
  // what the device received.
  base::Result<ExitStatus> Run() { return RunClient(base::Context::Background(), *console_, info_, opts_); }

  std::unique_ptr<base::Conn> console_, device_;
  std::thread device_thread_;
  session::Info info_;
  int not_tty_[2] = {-1, -1};
  base::BufferReader empty_{base::Bytes{}};
  base::BufferWriter out_, err_;
  ClientOptions opts_;
  std::mutex mu_;
  OpenRequest open_;
};

std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SizeQueueTest, ABoundedQueueDropsTheOldestAndNeverWaits) {
  SizeQueue q(4);
  // The fifth Send finds four sizes pending and still succeeds: it drops size 1 and leaves 2, 3, 4
  // and 5.
  for (uint32_t i = 1; i <= 5; i++) ASSERT_TRUE(q.Send(Size{i, i}));
  std::vector<uint32_t> got;
  // Four sizes are pending, so each of these calls has a value to dereference and none has to
  // wait.
  for (int i = 0; i < 4; i++) got.push_back(q.Receive(base::Context::Background())->Rows);
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 4, 5}));
  q.Close();
  EXPECT_FALSE(q.Send(Size{9, 9}));
  // The queue is both closed and drained here, so Receive returns nothing even though the
  // background context does not end.
  EXPECT_FALSE(q.Receive(base::Context::Background()).has_value());
}

TEST_F(RunClientTest, ExecRunsTheExitHandshake) {
  std::vector<std::string> seen;
  // Plays a complete command: output on both channels, exit code 3, the console's acknowledgement,
  // then the confirmation. The final Drain would record anything sent after the acknowledgement,
  // so the expected list of eof and exit-ack also shows that nothing followed.
  Script([&seen](Device& d) {
    // Input ends first: the console's eof.
    auto eof = d.Next();
    if (eof) seen.push_back(eof->Type);
    base::IgnoreError(d.Send(Msg(kTypeOutput, "hello\n")));
    base::IgnoreError(d.Send(Msg(kTypeStderr, "warning\n")));
    Message exit = Msg(kTypeExit);
    exit.ExitCode = 3;
    base::IgnoreError(d.Send(exit));
    auto ack = d.Next();
    if (ack) seen.push_back(ack->Type);
    base::IgnoreError(d.Send(Msg(kTypeExitConfirmed)));
    for (const Message& m : Drain(d)) seen.push_back(m.Type);
  });
  opts_.Command = {"sh", "-c", "exit 3"};
  auto status = Run();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, (ExitStatus{3, 0}));
  EXPECT_EQ(Text(out_.Data()), "hello\n");
  EXPECT_EQ(Text(err_.Data()), "warning\n");
  // Closing ends the script's Drain, and the join makes the device thread's writes to seen and
  // open_ visible here.
  ASSERT_TRUE(console_->Close());
  device_thread_.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"eof", "exit-ack"}));
  EXPECT_EQ(open_.Version, kExecVersion);
  EXPECT_EQ(open_.Mode, "exec");
  EXPECT_EQ(open_.Command, opts_.Command);
  // No size was set and the descriptors are not terminals, so the request falls back to 24 rows
  // and 80 columns.
  EXPECT_EQ(open_.Rows, 24u);
  EXPECT_EQ(open_.Cols, 80u);
}

TEST_F(RunClientTest, ShellDefaultsAndAnExitWithoutAcknowledgement) {
  std::vector<std::string> seen;
  Script([&seen](Device& d) {
    // Takes the eof out of the stream first, so that seen holds only what the console sends after
    // it.
    auto eof = d.Next();
    Message exit = Msg(kTypeExit);
    exit.Signal = 9;
    exit.ExitCode = 137;
    base::IgnoreError(d.Send(exit));
    // A shell's exit ends the session by itself. An exit-ack, which only a command's session
    // sends, would be collected here.
    for (const Message& m : Drain(d)) seen.push_back(m.Type);
  });
  opts_.Rows = 50;  // only one of the two: both take their defaults
  opts_.Term = "vt100";
  auto status = Run();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, (ExitStatus{137, 9}));
  ASSERT_TRUE(console_->Close());
  device_thread_.join();
  // The streamed part is evaluated only when the expectation fails, that is when seen has an
  // element, so front is not called on an empty vector.
  EXPECT_TRUE(seen.empty()) << seen.front();
  EXPECT_EQ(open_.Version, kShellVersion);
  EXPECT_EQ(open_.Term, "vt100");
  EXPECT_TRUE(open_.Mode.empty());
  EXPECT_EQ(open_.Rows, 24u);
  EXPECT_EQ(open_.Cols, 80u);
}

TEST_F(RunClientTest, LargeInputGoesOutInBoundedPiecesThenEndOfInput) {
  base::Bytes input(40000);
  // The value wraps at 256 and, 7 being odd, repeats only every 256 bytes, so data shifted by a
  // few bytes does not compare equal.
  for (size_t i = 0; i < input.size(); i++) input[i] = static_cast<uint8_t>(i * 7);
  base::BufferReader reader(input);
  opts_.Input = &reader;
  std::vector<Message> got;
  Script([&got](Device& d) {
    for (;;) {
      auto m = d.Next();
      if (!m) return;
      got.push_back(*m);
      // The message is stored before this test, so eof becomes the last element of got. The exit
      // is sent only after it, which keeps the session from ending before all input has arrived.
      if (m->Type == kTypeEOF) break;
    }
    base::IgnoreError(d.Send(Msg(kTypeExit)));
    Drain(d);
  });
  auto status = Run();
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(console_->Close());
  device_thread_.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Type, "eof");
  base::Bytes joined;
  // Leaves out the final eof; writing i + 1 < size avoids an unsigned subtraction. With pieces of
  // at most 16,384 bytes, 40,000 bytes need at least three messages.
  for (size_t i = 0; i + 1 < got.size(); i++) {
    EXPECT_EQ(got[i].Type, "input");
    EXPECT_LE(got[i].Data.size(), kMaxInputChunk);
    joined.insert(joined.end(), got[i].Data.begin(), got[i].Data.end());
  }
  EXPECT_EQ(joined, input);
}

TEST_F(RunClientTest, ResizesOutsideTheLimitsAreDropped) {
  auto queue = std::make_shared<SizeQueue>();
  opts_.Resize = queue;
  // All three sizes are queued before the session starts. Zero rows and 5,000 columns fall outside
  // 1 to 4,096, which leaves only 50 by 120.
  for (Size s : {Size{0, 80}, Size{24, 5000}, Size{50, 120}}) ASSERT_TRUE(queue->Send(s));
  std::vector<Message> resizes;
  Script([&resizes](Device& d) {
    while (auto m = d.Next()) {
      // The eof of the empty input may come before the resize, since input and sizes are
      // independent, so other types are skipped.
      if (m->Type != kTypeResize) continue;
      resizes.push_back(*m);
      // One resize is enough: sizes are queued in order, so a bad one that was forwarded would
      // arrive first and fail the checks on 50 and 120.
      break;
    }
    base::IgnoreError(d.Send(Msg(kTypeExit)));
    Drain(d);
  });
  auto status = Run();
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(console_->Close());
  device_thread_.join();
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].Rows, 50u);
  EXPECT_EQ(resizes[0].Cols, 120u);
}

TEST_F(RunClientTest, BrokenSessionsFailWithAZeroStatus) {
  struct Case {
    const char* name;
    bool exec;
    std::function<void(OpenResponse&)> answer;
    std::function<void(Device&)> script;
    std::string want;
  };
  auto exit3 = [] {
    Message m = Msg(kTypeExit);
    m.ExitCode = 3;
    return m;
  };
  // The cases cover a mismatched answer, a refusal, messages that break the exit order, an invalid
  // record and a connection that closes early. Some scripts refer to the local exit3, which
  // outlives them because each device thread is joined within its own round.
  const std::vector<Case> cases = {
      {"other session", true, [](OpenResponse& r) { r.SessionID = std::string(32, 'd'); },
       [](Device&) {}, "shell open response does not match the authenticated session"},
      {"other request", true, [](OpenResponse& r) { r.RequestID = std::string(32, 'd'); },
       [](Device&) {}, "shell open response does not match the authenticated session"},
      {"other version", true, [](OpenResponse& r) { r.Version = 1; }, [](Device&) {},
       "shell open response does not match the authenticated session"},
      {"denied", true,
       [](OpenResponse& r) {
         r.Accepted = false;
         r.ReasonCode = "shell-disabled";
       },
       [](Device&) {}, "shell request denied: shell-disabled"},
      {"output after exit", true, nullptr,
       [&](Device& d) {
         base::IgnoreError(d.Send(exit3()));
         base::IgnoreError(d.Send(Msg(kTypeOutput, "late")));
       },
       "received stdout after exec exit"},
      {"stderr after exit", true, nullptr,
       [&](Device& d) {
         base::IgnoreError(d.Send(exit3()));
         base::IgnoreError(d.Send(Msg(kTypeStderr, "late")));
       },
       "received stderr after exec exit"},
      {"duplicate exit", true, nullptr,
       [&](Device& d) {
         base::IgnoreError(d.Send(exit3()));
         base::IgnoreError(d.Send(exit3()));
       },
       "received duplicate exec exit"},
      {"confirmation without exit", true, nullptr,
       [](Device& d) { base::IgnoreError(d.Send(Msg(kTypeExitConfirmed))); },
       "unexpected exec exit confirmation"},
      {"confirmation in a shell", false, nullptr,
       [](Device& d) { base::IgnoreError(d.Send(Msg(kTypeExitConfirmed))); },
       "unexpected exec exit confirmation"},
      {"empty output", true, nullptr,
       [](Device& d) { base::IgnoreError(d.Send(Msg(kTypeOutput))); },
       "invalid shell output message"},
      {"closed after exit", true, nullptr,
       [&](Device& d) {
         base::IgnoreError(d.Send(exit3()));
         d.Next();  // the acknowledgement, never confirmed
         base::IgnoreError(d.conn.Close());
       },
       "read shell stream: "},
      {"closed mid-stream", false, nullptr,
       [](Device& d) {
         base::IgnoreError(d.Send(Msg(kTypeOutput, "partial")));
         base::IgnoreError(d.conn.Close());
       },
       "read shell stream: "},
  };
  for (const Case& c : cases) {
    SetUp();
    opts_.Command = c.exec ? std::vector<std::string>{"true"} : std::vector<std::string>{};
    // Input that never ends, so only the device decides.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // A FileInput can be interrupted, so RunClient ends the pending read when it returns instead
    // of leaving it running on this local object.
    FileInput input(in[0]);
    opts_.Input = &input;
    Script(
        [script = c.script](Device& d) {
          // Draining after the script keeps the device's end open and reading, so the failure
          // comes from the script's messages and not from a closed connection, except where the
          // script closes it.
          script(d);
          Drain(d);
        },
        c.answer);
    auto status = Run();
    ASSERT_FALSE(status) << c.name;
    // Only the start is compared, because a read failure appends its cause after "read shell
    // stream: ".
    EXPECT_TRUE(status.error().Message().starts_with(c.want))
        << c.name << ": " << status.error().Message();
    TearDown();
    close(in[0]);
    close(in[1]);
  }
}

TEST_F(RunClientTest, OnlyShellStreamsAreSpokenOn) {
  info_.StreamType = "file";
  // No script is started, so a request sent by mistake would get no answer; the refusal has to
  // come from the stream type alone.
  auto status = Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "secure session is not a shell stream");
}

TEST_F(RunClientTest, InvalidCommandsAreRefusedBeforeAnythingIsSent) {
  // An empty program name and 257 arguments, one over the limit, both fail the console's own check
  // of its request.
  for (auto cmd : {std::vector<std::string>{""}, std::vector<std::string>(257, "x")}) {
    opts_.Command = cmd;
    auto status = Run();
    ASSERT_FALSE(status);
  }
  ASSERT_TRUE(console_->Close());
  base::Bytes one(1);
  // With the console's end closed, a read that gives end of stream at once proves that no byte was
  // written for either command. One byte of buffer is enough to notice any.
  auto n = device_->Read(one);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
}

TEST_F(RunClientTest, TheEndOfTheContextEndsTheSessionAndItsWorkers) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  FileInput input(in[0]);  // never written: the worker waits in its read
  opts_.Input = &input;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Script(
      [c = cancel](Device& d) {
        base::IgnoreError(d.Send(Msg(kTypeOutput, "ready")));
        // Cancels only after the open was accepted and output was sent, so the context ends a
        // running session and not the open.
        c();
        Drain(d);
      });
  auto status = RunClient(ctx, *console_, info_, opts_);
  ASSERT_FALSE(status);
  close(in[0]);
  close(in[1]);
}

// A reader whose Read blocks until it is released, then gives one byte.
class BlockingReader final : public base::Reader {
 public:
  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    // One condition variable serves the entered, released and returned states, so notify_all is
    // used to reach whichever waiter is concerned.
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    returned_++;
    cv_.notify_all();
    buf[0] = 'x';
    return size_t{1};
  }
  // Releases the read at once, or after at most `after` when given.
  void Release(base::Duration after = base::Duration::zero()) {
    std::unique_lock lk(mu_);
    // With a zero duration this gives up at once and the reader is released immediately. With a
    // longer one, a Release from another thread ends the wait early.
    cv_.wait_for(lk, after, [&] { return released_; });
    released_ = true;
    cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void WaitReturned() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return returned_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  int returned_ = 0;
};

// The session ends with the device's exit or the caller's context, however
// long the caller's reader keeps its read; the read that returns later sends
// nothing.
TEST_F(RunClientTest, ABlockedReaderHoldsNeitherTheCallNorTheStream) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& c : {Case{"the command exits", false}, Case{"the context ends", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // This reader cannot be interrupted, so RunClient does not wait for its read. The read may
    // outlast the call and keep using this local object, which therefore must not go away before
    // WaitReturned.
    BlockingReader reader;
    opts_.Input = &reader;
    opts_.Command = {"true"};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> seen;
    Script([&seen, &reader, c, cancel = cancel](Device& d) {
      // Without this wait the session could end before the read had started, and the case would
      // pass without testing a blocked read.
      reader.WaitEntered();  // the session ends while the read blocks
      if (c.cancel) {
        base::IgnoreError(d.Send(Msg(kTypeOutput, "ready")));
        cancel();
      } else {
        base::IgnoreError(d.Send(Msg(kTypeExit)));
        if (auto ack = d.Next()) seen.push_back(ack->Type);
        base::IgnoreError(d.Send(Msg(kTypeExitConfirmed)));
      }
      for (const Message& m : Drain(d)) seen.push_back(m.Type);
    });
    // Before the fix the call waited for this release.
    std::thread late([&] { reader.Release(std::chrono::seconds(20)); });
    const auto started = base::MonoClock::now();
    auto status = RunClient(ctx, *console_, info_, opts_);
    // The reader is released after 20 seconds at the latest, so a call that waited for it would
    // take about that long; less than 10 seconds means it returned on its own.
    const base::Duration took = base::MonoClock::now() - started;
    EXPECT_EQ(status.has_value(), !c.cancel) << (status ? "" : status.error().Message());
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(console_->Close());
    device_thread_.join();
    // Releases the read now, which also wakes the late thread from its wait, so the join below
    // does not take the full 20 seconds.
    reader.Release();
    reader.WaitReturned();
    late.join();
    // No eof is expected, because the input never ended. A cancelled session sends nothing after
    // the open, and a finished command sends only its acknowledgement.
    EXPECT_EQ(seen, c.cancel ? std::vector<std::string>{} : std::vector<std::string>{"exit-ack"});
    TearDown();
  }
}

TEST_F(RunClientTest, ASilentDeviceFailsTheOpenAfter15Seconds) {
  device_thread_ = std::thread([this] {
    base::Bytes buf(4096);
    // Reads and discards the request without answering. The loop ends when TearDown closes the
    // console's end and the read fails.
    while (device_->Read(buf)) {
    }
  });
  opts_.Command = {"true"};
  const auto started = base::MonoClock::now();
  auto status = Run();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("read shell open response: "))
      << status.error().Message();
  // The message names the step that failed while the deadline error stays recognisable underneath,
  // so callers can test for a timeout without parsing text.
  EXPECT_TRUE(base::Is(status.error(), base::ErrDeadlineExceeded));
  // Only the lower bound is checked: the open must not give up before its 15 seconds, so the test
  // takes at least that long.
  EXPECT_GE(base::MonoClock::now() - started, kOpenTimeout);
}

}  // namespace
}  // namespace quarrix::terminal
