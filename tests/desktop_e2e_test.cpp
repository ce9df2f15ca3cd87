// The device workspace end to end: the page's methods called as JSON
// through an unlocked Access, against the test device (shell, files and
// tunnel services) over the loopback relay and over direct TCP.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/device/shell.h"
#include "testing/network/relay.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's events as they arrive, in order.
class Events {
 public:
  // The hook is copied under the lock and called after it is released, so it may block or call
  // back into this class. A test hook that holds one download at its first progress event would
  // otherwise stop the other threads' events as well. The event is stored before the hook runs, so
  // the hook already finds it through Of.
  void Add(std::string_view name, const std::string& payload) {
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard l(mu_);
      got_.emplace_back(std::string(name), payload);
      hook = hook_;
      cv_.notify_all();
    }
    if (hook) hook(std::string(name), payload);
  }
  // Runs on the emitting thread, before the emitter goes on.
  void OnEvent(std::function<void(const std::string&, const std::string&)> hook) {
    // An empty function takes the hook away. An Add that has already copied the old hook may still
    // be running it, so what the hook refers to must outlive the operation that emits.
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  template <class T>
  std::vector<T> Of(std::string_view name) {
    // Payloads that do not parse fail the test but still add an element, so the counts the tests
    // compare stay the counts of events that arrived.
    std::lock_guard l(mu_);
    std::vector<T> out;
    for (const auto& [n, p] : got_) {
      if (n != name) continue;
      T v;
      EXPECT_TRUE(base::FromJSON(p, v)) << p;
      out.push_back(v);
    }
    return out;
  }
  bool Wait(const std::function<bool()>& cond, base::Duration limit = 30s) {
    std::unique_lock l(mu_);
    // The conditions passed in call Of, ExitsOf or OutputOf, which take mu_ themselves. The mutex
    // is not recursive, so the predicate gives it up around the call and takes it back before
    // returning to wait_for. When the limit passes, the condition is tried one last time and that
    // result is returned.
    return cv_.wait_for(l, limit, [&] {
      l.unlock();
      bool ok = cond();
      l.lock();
      return ok;
    });
  }
  std::vector<ShellEvent> ExitsOf(const std::string& id) {
    std::vector<ShellEvent> out;
    for (const ShellEvent& e : Of<ShellEvent>(kEventShellExit)) {
      if (e.ID == id) out.push_back(e);
    }
    return out;
  }
  // The data of one event is a complete base64 text with its own padding, so it is decoded before
  // it is joined to the rest. Searching the joined bytes also finds a word that was split between
  // two events.
  std::string OutputOf(const std::string& id) {
    std::string out;
    for (const ShellEvent& e : Of<ShellEvent>(kEventShellData)) {
      if (e.ID != id) continue;
      base::Bytes b = base::Base64Decode(e.Data).value();
      out.append(b.begin(), b.end());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
  std::function<void(const std::string&, const std::string&)> hook_;
};

// A relay that accepts and never answers; it counts the connections open
// at once. A client that closes one connection and then opens the next can
// have the next accepted before the reader of the first has seen its end:
// with a limit, a connection that would pass it is counted once the count
// drops below it, or after half a second, however a busy machine schedules
// the readers. PassTo ends the silence when the test chooses: every
// connection then goes through to a real relay.

// A device's file lock held on a thread of its own (lock ranks are checked
// per thread) until Release, so the test can call the App meanwhile.
class HeldFileLock {
 public:
  // Returns once the lock is really held: the holder thread reports through taken, and got.wait()
  // blocks until then. The thread has its own shared_ptr to the mutex, so the mutex lives as long
  // as it is locked.
  HeldFileLock(App& app, const std::string& inst) {
    std::promise<void> taken;
    std::future<void> got = taken.get_future();
    std::shared_ptr<RankedMutex> lock = app.workspace().workspaceFileLock(inst);
    holder_ = std::thread([lock, &taken, released = release_.get_future()] {
      std::lock_guard held(*lock);
      taken.set_value();
      released.wait();
    });
    got.wait();
  }
  ~HeldFileLock() { Release(); }
  void Release() {
    // The joinable check makes a second call do nothing, which the destructor relies on after an
    // explicit Release; setting the promise twice would throw. After the join the lock is
    // certainly free, since the holder's guard ended with its thread.
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

// One thread accepts, and a reader thread per connection either stores what arrives or forwards
// it. Connect adds a further thread for the opposite direction. The counters, the list of
// connections, the address and the list of threads are all used under mu_.
class SilentRelay {
 public:
  // A limit of 0 counts connections as they are accepted, without waiting for others to end.
  explicit SilentRelay(int limit = 0) {
    listener_ = base::ListenTCP("127.0.0.1:0").value();
    thread_ = std::thread([this, limit] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        // Accept fails once the destructor has closed the listener, which is how this thread ends.
        if (!c) return;
        auto held = std::make_shared<Held>();
        held->conn = std::move(*c);
        std::unique_lock l(mu_);
        // With a limit of 4 and four connections open, a fifth waits here until a reader brings
        // open_ down to 3, and the peak stays 4. If none ends within 500 ms it is counted anyway
        // and the peak becomes 5, so a client that really exceeds the limit is still seen.
        if (limit > 0) cv_.wait_for(l, 500ms, [&] { return open_ < limit; });
        open_++;
        accepted_++;
        peak_ = std::max(peak_, open_);
        cv_.notify_all();
        held_.push_back(held);
        // A connection accepted after PassTo is linked to the real relay at once. mu_ is held
        // until the end of this round, so the reader started below cannot handle its first bytes
        // before upstream is decided.
        if (!pass_to_.empty()) Connect(*held);
        threads_.emplace_back([this, held] {
          base::Bytes buf(4096);
          for (;;) {
            auto n = held->conn->Read(buf);
            if (!n) break;
            // The read is done without the lock, the choice between storing and forwarding with
            // it. Connect flushes sent and sets upstream under the same lock, so no bytes can be
            // stored after the flush and get lost, or overtake those stored earlier.
            std::lock_guard l2(mu_);
            const base::ByteView got(buf.data(), *n);
            if (!held->upstream) {
              held->sent.insert(held->sent.end(), got.begin(), got.end());
            } else if (!base::WriteAll(*held->upstream, got)) {
              break;
            }
          }
          // Reached when the client's side ends or forwarding fails. Closing upstream also ends
          // the thread that copies in the other direction, and open_ drops here, which lets an
          // accept waiting at its limit go on.
          std::lock_guard l2(mu_);
          if (held->upstream) base::IgnoreError(held->upstream->Close());
          open_--;
          cv_.notify_all();
        });
      }
    });
  }
  ~SilentRelay() {
    // The order matters. With the listener closed and its thread joined, nothing can add
    // connections or threads any more. Closing the connections then makes the blocked reads
    // return.
    base::IgnoreError(listener_->Close());
    thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      for (auto& h : held_) {
        base::IgnoreError(h->conn->Close());
        if (h->upstream) base::IgnoreError(h->upstream->Close());
      }
      // The threads are moved out and joined without the lock, because the readers take mu_ on
      // their way out and joining them under it would deadlock.
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string URL() const {
    // The scheme makes clients start a TLS handshake, but nothing here speaks TLS: the bytes are
    // kept as they come. After PassTo the real relay receives them unchanged and answers the
    // handshake itself.
    return "wss://" + listener_->LocalAddr().address + "/v1/connect";
  }
  int Peak() {
    std::lock_guard l(mu_);
    return peak_;
  }
  bool WaitAccepted(int n, base::Duration limit = 30s) {
    std::unique_lock l(mu_);
    // Counts the connections accepted since the start, including those that have ended, so a
    // connection that closes early still satisfies the wait.
    return cv_.wait_for(l, limit, [&] { return accepted_ >= n; });
  }
  // Every connection, held or new, goes through to address from now on:
  // what it sent so far first, then both ways.
  void PassTo(std::string address) {
    std::lock_guard l(mu_);
    // Set before the loop, because Connect dials pass_to_. From then on the accept thread also
    // finds it set and links new connections itself, so none falls between the two.
    pass_to_ = std::move(address);
    for (auto& h : held_) Connect(*h);
  }

 private:
  struct Held {
    std::shared_ptr<base::Conn> conn;
    base::Bytes sent;  // before PassTo
    std::shared_ptr<base::Conn> upstream;
  };
  // Under mu_.
  void Connect(Held& h) {
    // Already linked connections are left alone, so a second PassTo affects the ones still silent
    // and those yet to come.
    if (h.upstream) return;
    auto up = base::DialTCP(base::WithTimeout(base::Context::Background(), 30s).first, pass_to_);
    // What the client sent during the silence goes out before upstream is set, so the real relay
    // sees the stream from its first byte. If dialing or writing fails, the client's connection is
    // closed, which its reader notices and counts.
    if (!up || !base::WriteAll(**up, h.sent)) {
      base::IgnoreError(h.conn->Close());
      return;
    }
    h.upstream = std::move(*up);
    // The copy from the relay back to the client; the reader thread does the opposite direction.
    // It holds its own references to both ends. When the relay's side ends it closes the client's
    // connection, so the reader stops too.
    threads_.emplace_back([conn = h.conn, up = h.upstream] {
      base::Bytes buf(4096);
      for (;;) {
        auto n = up->Read(buf);
        if (!n || !base::WriteAll(*conn, base::ByteView(buf.data(), *n))) break;
      }
      base::IgnoreError(conn->Close());
    });
  }

  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0, peak_ = 0, accepted_ = 0;
  // Empty while the relay is silent; this is the test for whether a new connection is linked at
  // once.
  std::string pass_to_;
  std::vector<std::shared_ptr<Held>> held_;
  std::vector<std::thread> threads_;
};

// The fixture runs the real App against a device in the same process, with all files under one
// temporary folder. Tests drive it through the page's JSON methods and go to the App or to
// AppTestPeer directly for locks, timeouts and states the page cannot reach.
class DesktopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remote text works in the temporary folder: this test's own.
    ASSERT_TRUE(base::MkdirAllPrivate(Path("tmp")));
    tmpdir_.emplace(Path("tmp"));
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(base::MkdirAllPrivate(Path("local")));

    ASSERT_TRUE(CompilePatterns());
    ASSERT_TRUE(WriteConsoleConfig(dir_.path()));
    // The App emits into events_ for as long as it lives. events_ is declared before app_, so it
    // outlives the App even when a failed assertion cuts the setup short.
    auto console = StartConsoleApp(
        dir_.path(), {}, [this](std::string_view n, const std::string& p) { events_.Add(n, p); });
    ASSERT_TRUE(console) << console.error().Message();
    app_ = std::move(console->app);
    access_ = std::move(console->access);
  }

  void TearDown() override {
    // Tests can leave device shells stalled on purpose. Those are let go first, then the App goes,
    // then the pooled connections, and the device is asked to stop serving last.
    rig_->shell->ReleaseStalls();
    app_.reset();
    // The process's reused connections and their watchers end with the
    // test, not in the program's exit handlers.
    admincore::CurrentPackage()->Pool().Close();
    EXPECT_TRUE(rig_->StopServing());
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  std::string Remote(std::string_view name) const { return rig_->Remote(name); }

  // Takes the arguments as the text of a JSON array and hands back the error instead of failing
  // the test. That suits worker threads and calls that may rightly end either way.
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // A call that must succeed; its JSON answer.
  std::string Must(std::string_view method, std::string_view args) {
    // The failure is not fatal: the test goes on with an empty answer, so callers that parse it
    // report a second failure.
    auto r = Call(method, args);
    EXPECT_TRUE(r) << method << " " << args << ": " << r.error().Message();
    return r.value_or("");
  }
  template <class T>
  T MustAs(std::string_view method, std::string_view args) {
    T v;
    std::string text = Must(method, args);
    EXPECT_TRUE(base::FromJSON(text, v)) << text;
    return v;
  }
  std::string Fails(std::string_view method, std::string_view args) {
    auto r = Call(method, args);
    EXPECT_FALSE(r) << method << " " << args << " answered " << r.value_or("");
    // An unexpected success gives an empty message, so a comparison with the expected error fails
    // as well.
    return r ? "" : r.error().Message();
  }

  // Pairs a device through the page's pairing methods and gives it a
  // connection profile; returns its instance.
  std::string PairDevice(const std::string& name, const state::Permission& grant,
                         const std::string& relay_url) {
    auto inst = rig_->Pair(*app_, [this](std::string_view m, std::string_view a) { return Call(m, a); },
                           name, grant, relay_url);
    EXPECT_TRUE(inst) << inst.error().Message();
    return inst.value_or("");
  }

  state::Permission FullGrant() const { return rig_->FullGrant(); }

  // One paired device, selected, its agent running.
  std::string Ready(bool direct = false) {
    const std::string inst = PairDevice("edge", FullGrant(), rig_->relay->URL());
    // The methods that take no instance, such as StartShell, OpenRemoteText or DownloadFile, work
    // on the selected device, so tests that use them need this step.
    Must("SelectDevice", "[" + Quote(inst) + "]");
    EXPECT_TRUE(rig_->Serve(direct));
    return inst;
  }

  ShellOpened OpenShell(const std::string& inst) {
    return MustAs<ShellOpened>("StartShellForDevice", "[" + Quote(inst) + ",24,80]");
  }
  void Type(const std::string& id, std::string_view text) {
    // Terminal input travels as base64 inside the JSON string, so control characters and arbitrary
    // bytes need no escaping.
    Must("WriteShell", "[" + Quote(id) + "," + Quote(base::Base64Encode(base::AsBytes(text))) + "]");
  }
  // Exactly one exit for the shell, and the table no longer holds it.
  ShellEvent OneExit(const std::string& id) {
    // Waits for the first exit event, then counts all that have arrived. The refused StopShell
    // afterwards shows that the shell has left the App's table as well. Without any exit a default
    // event is returned, so the caller's own checks still run.
    EXPECT_TRUE(events_.Wait([&] { return !events_.ExitsOf(id).empty(); })) << id;
    auto exits = events_.ExitsOf(id);
    EXPECT_EQ(exits.size(), 1u) << id;
    EXPECT_EQ(Fails("StopShell", "[" + Quote(id) + "]"), "shell is not active");
    return exits.empty() ? ShellEvent{} : exits[0];
  }

  std::vector<std::string> EditLeftovers() {
    std::vector<std::string> out;
    // This folder is the process's temporary folder for the length of the test, so it must be
    // empty again after remote text has been opened or saved.
    for (const auto& e : fs::directory_iterator(Path("tmp"))) out.push_back(e.path().string());
    return out;
  }

  // Members are destroyed in reverse order, so the folder declared first is removed last, after
  // the rig that keeps its files there.
  TempDir dir_;
  std::optional<TMPDIRScope> tmpdir_;
  std::unique_ptr<WorkspaceRig> rig_;
  Events events_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
};

// The parameter is true for direct TCP and false for the relay; it decides how the device serves
// and which transport name the test expects.
class DesktopPathTest : public DesktopE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopPathTest, TheWorkspaceOverTheDevicePath) {
  const bool direct = GetParam();
  const std::string inst = Ready(direct);
  const std::string want_transport = direct ? "direct-tcp" : "relay-wss";

  // The empty name stands for the selected device, which Ready has just chosen.
  auto v = MustAs<admincore::Verification>("VerifyDevice", "[\"\"]");
  ASSERT_TRUE(v.Verified) << v.Error;
  if (direct) {
    // The direct path may come up after the first verification. The test waits until the pool
    // reports it and verifies again, so that v describes the direct connection; without the wait,
    // the transport compared below could still be the relay's.
    ASSERT_TRUE(::quarrix::testing::Eventually([&] {
      for (const auto& e : admincore::CurrentPackage()->Pool().View()) {
        if (e.instance == inst && e.pathState == "direct") return true;
      }
      return false;
    }));
    v = MustAs<admincore::Verification>("VerifyDevice", "[" + Quote(inst) + "]");
  }
  EXPECT_TRUE(v.Online);
  EXPECT_EQ(v.Transport, want_transport);

  // The dashboard lays the verification over the device's row.
  base::JsonValue dash = base::ParseJSON(Must("GetDashboard", "[]")).value();
  EXPECT_EQ(dash.Find("selected_instance")->Text(), inst);
  ASSERT_EQ(dash.Find("configured_instances")->Items().size(), 1u);
  ASSERT_EQ(dash.Find("devices")->Items().size(), 1u);
  const base::JsonValue& row = dash.Find("devices")->Items()[0];
  EXPECT_TRUE(row.Find("verified")->AsBool());
  // v holds the latest verification, so on the direct path the row must carry the second result
  // and not the first.
  EXPECT_EQ(row.Find("session_id")->Text(), v.SessionID);
  EXPECT_EQ(row.Find("transport")->Text(), want_transport);
  EXPECT_EQ(dash.Find("build")->Find("component")->Text(), "quarrix-desktop");
  EXPECT_EQ(dash.Find("audit")->Items().size(), 0u);

  // The pool's view, without opening anything.
  base::JsonValue states = base::ParseJSON(Must("GetConnectionStates", "[]")).value();
  ASSERT_NE(states.Find(inst), nullptr);
  EXPECT_EQ(states.Find(inst)->Find("state")->Text(), "connected");
  base::JsonValue evidence = base::ParseJSON(Must("GetConnectionEvidence", "[]")).value();
  ASSERT_NE(evidence.Find(inst), nullptr);
  EXPECT_TRUE(evidence.Find(inst)->Find("verified")->AsBool());
  EXPECT_TRUE(Must("GetRelayInterfaces", "[]").starts_with("["));

  // A shell: typed input, its output, its exit.
  ShellOpened sh = OpenShell(inst);
  EXPECT_EQ(sh.Instance, inst);
  // This names the TLS key exchange that combines X25519 with ML-KEM-768, so falling back to plain
  // X25519 would fail the test.
  EXPECT_EQ(sh.Curve, "X25519MLKEM768");
  // The terminal echoes the typed line, which contains the expression and not its value. Finding
  // hello-42 in the output therefore proves that the shell evaluated 6*7 and that its output came
  // back.
  Type(sh.ID, "echo hello-$((6*7))\n");
  ASSERT_TRUE(events_.Wait([&] { return events_.OutputOf(sh.ID).find("hello-42") != std::string::npos; }));
  Type(sh.ID, "exit 3\n");
  EXPECT_EQ(OneExit(sh.ID).Code, 3);

  // Files between the local area and the device.
  Must("OpenLocalDirectory", "[" + Quote(Path("local")) + "]");
  // The check mark takes three bytes in UTF-8, so this text has 20 characters but 22 bytes. The
  // progress compared below must count the 22 bytes.
  const std::string text = "line one\nline two ✓\n";
  ASSERT_TRUE(base::WriteFileAtomic(Path("local/up.txt"), base::AsBytes(text)));
  auto up = MustAs<admincore::TransferResult>(
      "UploadLocalFile", "[\"up.txt\"," + Quote(Remote("up.txt")) + ",false]");
  EXPECT_EQ(up.Hash, HexSha(text));
  Must("DownloadRemoteToLocal", "[" + Quote(Remote("up.txt")) + ",\"down.txt\",false]");
  EXPECT_EQ(ReadAll(Path("local/down.txt")), text);
  auto progress = events_.Of<TransferProgress>(kEventTransferProgress);
  // At least one event for each of the two transfers; the first must come from the upload and the
  // last from the download.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().Kind, "upload");
  EXPECT_EQ(progress.back().Kind, "download");
  EXPECT_EQ(progress.back().Done, static_cast<int64_t>(text.size()));

  // Remote text: open, save against its hash, a stale save refused, forced.
  auto opened = MustAs<RemoteTextFile>("OpenRemoteText", "[" + Quote(Remote("up.txt")) + "]");
  EXPECT_EQ(opened.Content, text);
  EXPECT_EQ(opened.SHA256, HexSha(text));
  // Saving with the hash of the content just opened succeeds and turns the file into v2. The same
  // hash then no longer matches, so the next save with it is refused and v2 stays. The last save
  // gives no hash at all and passes because its final argument is true.
  auto saved = MustAs<admincore::TransferResult>(
      "SaveRemoteText", "[" + Quote(Remote("up.txt")) + ",\"v2\"," + Quote(opened.SHA256) + ",false]");
  EXPECT_EQ(saved.Hash, HexSha("v2"));
  EXPECT_EQ(ReadAll(Remote("up.txt")), "v2");
  std::string stale = Fails("SaveRemoteText", "[" + Quote(Remote("up.txt")) + ",\"v3\"," +
                                                  Quote(opened.SHA256) + ",false]");
  EXPECT_TRUE(stale.starts_with("upload rejected: ")) << stale;
  EXPECT_EQ(ReadAll(Remote("up.txt")), "v2");
  Must("SaveRemoteText", "[" + Quote(Remote("up.txt")) + ",\"v3\",\"\",true]");
  EXPECT_EQ(ReadAll(Remote("up.txt")), "v3");
  EXPECT_TRUE(EditLeftovers().empty());

  // A tunnel to the loopback echo.
  auto t = MustAs<TunnelOpened>("StartTunnelForDevice", "[" + Quote(inst) + ",\"127.0.0.1:0\"," +
                                                            Quote(rig_->echo.Address()) + ",1]");
  EXPECT_EQ(t.Mode, "agent");
  // Port 0 asks the system for a free port, so the answer must name the port really bound for the
  // page to be able to use it.
  EXPECT_NE(t.Listen, "127.0.0.1:0");
  EXPECT_EQ(EchoThrough(t.Listen, "ping through the tunnel"), "ping through the tunnel");
  Must("StopTunnel", "[" + Quote(t.ID) + "]");
  Must("StopTunnel", "[" + Quote(t.ID) + "]");  // stopping twice is no error
  // The tunnel is stopped twice before this wait and once after its end has been reported. All
  // three calls must succeed, and the count below shows that they still give a single closing
  // event.
  ASSERT_TRUE(events_.Wait([&] { return !events_.Of<TunnelClosed>(kEventTunnelClosed).empty(); }));
  Must("StopTunnel", "[" + Quote(t.ID) + "]");
  EXPECT_EQ(events_.Of<TunnelOpened>(kEventTunnelOpened).size(), 1u);
  auto closed = events_.Of<TunnelClosed>(kEventTunnelClosed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, t.ID);
  EXPECT_EQ(closed[0].Instance, inst);
  // With the shell, the transfers and the tunnel finished, no operation may still count as active;
  // a leftover count would keep the device from being retired.
  EXPECT_EQ(app_->core().activityCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, DesktopPathTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Direct" : "Relay"; });

TEST_F(DesktopE2ETest, EveryShellEndsWithExactlyOneExit) {
  const std::string inst = Ready();
  struct Case {
    std::string name;
    testing::DeviceShellFaults faults;  // taken when the stream starts
    std::function<void(const std::string& id)> end;
    std::function<void(const ShellEvent&)> check;
  };
  // Four ways for a shell to end: by its own exit code, by a signal it sends to itself through $$,
  // by the page's stop, and by the device closing the stream at the first input. The stop case
  // leaves the event's contents unchecked and relies on OneExit alone.
  const Case cases[] = {
      {"exit", {}, [&](const std::string& id) { Type(id, "exit 5\n"); },
       [](const ShellEvent& e) {
         EXPECT_EQ(e.Code, 5);
         EXPECT_EQ(e.Error, "");
       }},
      {"signal", {}, [&](const std::string& id) { Type(id, "kill -9 $$\n"); },
       [](const ShellEvent& e) { EXPECT_EQ(e.Signal, 9); }},
      {"stop", {}, [&](const std::string& id) { Must("StopShell", "[" + Quote(id) + "]"); },
       [](const ShellEvent&) {}},
      {"device crash", {.close_on_input = true},
       [&](const std::string& id) { Type(id, "echo\n"); },
       [](const ShellEvent& e) { EXPECT_NE(e.Error, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the shell is opened, because the device takes the settings when the stream
    // starts. OneExit also has to finish before the next round, since a device accepts one shell
    // at a time.
    rig_->shell->SetFaults(c.faults);
    ShellOpened sh = OpenShell(inst);
    c.end(sh.ID);
    c.check(OneExit(sh.ID));
  }
  rig_->shell->SetFaults({});

  // A refused open: its error, and still one exit.
  rig_->shell->SetFaults({.deny = std::string("policy-denied")});
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",24,80]"),
            "shell request denied: policy-denied");
  // Four exits from the cases above and one for the refused open make five; the timed-out open
  // below makes six. Exits are counted over the whole test, so a doubled one would miss these
  // exact numbers.
  ASSERT_TRUE(events_.Wait([&] { return events_.Of<ShellEvent>(kEventShellExit).size() == 5; }));

  // A device that never answers: the opening gives up, the exit follows.
  rig_->shell->SetFaults({.stall = true});
  // A short limit keeps the test quick. It is put back to 35 s afterwards, so that the last
  // shell's opening is not cut off on a slow machine.
  AppTestPeer::setShellOpenTimeout(*app_, 200ms);
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",24,80]"), "shell open timed out");
  ASSERT_TRUE(events_.Wait([&] { return events_.Of<ShellEvent>(kEventShellExit).size() == 6; }));
  AppTestPeer::setShellOpenTimeout(*app_, 35s);

  // Shutdown ends the shells still open.
  rig_->shell->SetFaults({});
  ShellOpened last = OpenShell(inst);
  app_->Shutdown(base::Context::Background());
  // Calls still get answers after Shutdown, so OneExit can check that the table has let the shell
  // go. New shells and tunnels are refused from here on.
  OneExit(last.ID);
  EXPECT_EQ(app_->core().activityCount(), 0);
  // Once closed, the tables take no new entry that nothing would end.
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",24,80]"), kWorkspaceClosed);
  EXPECT_EQ(Fails("StartTunnelForDevice", "[" + Quote(inst) + ",\"127.0.0.1:0\"," +
                                              Quote(rig_->echo.Address()) + ",1]"),
            kWorkspaceClosed);
  EXPECT_EQ(AppTestPeer::shells(*app_), 0u);
  EXPECT_EQ(AppTestPeer::tunnels(*app_), 0u);
}

TEST_F(DesktopE2ETest, ShellOutputKeepsItsOrderUnderAFlood) {
  const std::string inst = Ready();
  ShellOpened sh = OpenShell(inst);
  // Typed before the first prompt, the line's echo would put the prompt in
  // front of the first number.
  ASSERT_TRUE(events_.Wait([&] { return events_.OutputOf(sh.ID).find("$ ") != std::string::npos; }));
  // The exit is on the same line as the sequence, so the shell ends right behind its last number.
  // The output is read once the exit event is there, which also checks that the exit does not
  // overtake the data.
  Type(sh.ID, "seq 1 20000; exit\n");
  OneExit(sh.ID);
  std::string out = events_.OutputOf(sh.ID);
  int next = 1;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // The last line may come without a newline; the rest of the output is then taken as one line
    // and the loop ends.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // A terminal turns the newline of a program's output into carriage return and newline, so the
    // carriage return is cut off before comparing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The counter moves on when the line is exactly the number it waits for, so the echoed command
    // and the prompt are passed over. A lost or swapped number stops it: with 56, 58, 57, 59 it
    // takes 56 and 57, then waits for 58 for good. Reaching 20001 means that all 20000 came in
    // order.
    if (line == std::to_string(next)) next++;
    pos = end + 1;
  }
  EXPECT_EQ(next, 20001);
}

TEST_F(DesktopE2ETest, StoppingAShellReleasesAWriteBlockedOnAStalledDevice) {
  const std::string inst = Ready();
  rig_->shell->SetFaults({.stall_after_open = true});
  ShellOpened sh = OpenShell(inst);
  // 32768 bytes is the largest input one WriteShell accepts, so the device's unread input fills up
  // in as few calls as possible.
  const std::string chunk = Quote(base::Base64Encode(base::Bytes(32768, 'x')));
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    // Until the device's unread input backs up and a write stays blocked.
    for (;;) {
      // The writer has no stop signal of its own. It ends when a write reports an error, as it
      // must once the shell is stopped, even for a write that was blocked at that moment.
      if (!Call("WriteShell", "[" + Quote(sh.ID) + "," + chunk + "]")) return;
      written++;
    }
  });
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return written.load() > 0; }));
  Must("StopShell", "[" + Quote(sh.ID) + "]");
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  OneExit(sh.ID);
  EXPECT_EQ(app_->core().activityCount(), 0);
}

TEST_F(DesktopE2ETest, AResizeBurstAgainstAnEndingShellLeavesNoCallPending) {
  const std::string inst = Ready();
  rig_->shell->SetFaults({.stall_after_open = true});
  ShellOpened sh = OpenShell(inst);
  // 1,000 resizes from 40 callers at once, the shell stopped among them.
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 40; t++) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 25; i++) {
        // The first caller stops the shell before its thirteenth resize, while the others are
        // still sending. Answers are ignored, because a resize may rightly succeed or find the
        // shell gone. The row numbers run from 1 to 100, so none is refused for its size.
        if (t == 0 && i == 12) (void)Call("StopShell", "[" + Quote(sh.ID) + "]");
        (void)Call("ResizeShell", "[" + Quote(sh.ID) + "," + std::to_string(1 + (t * 25 + i) % 100) + ",80]");
      }
    }));
  }
  // Each caller must come back within its wait, whether its resizes met a running, an ending or an
  // ended shell.
  for (auto& c : callers) ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
  OneExit(sh.ID);
  EXPECT_EQ(app_->core().activityCount(), 0);
}

TEST_F(DesktopE2ETest, ShellLimitsAndInputChecks) {
  const std::string inst = Ready();
  // 0 and 4097 are refused while 4096 by 4096 opens, which fixes the upper limit at 4096. The
  // refused calls leave no entry behind, or the valid open after them would hit the limit of one
  // shell per device.
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",0,80]"), "invalid terminal dimensions");
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",24,4097]"),
            "invalid terminal dimensions");
  ShellOpened sh = MustAs<ShellOpened>("StartShellForDevice", "[" + Quote(inst) + ",4096,4096]");
  EXPECT_EQ(Fails("StartShellForDevice", "[" + Quote(inst) + ",24,80]"),
            "a shell is already active for this device or the desktop limit was reached");
  // StartShell names no device and goes to the selected one, so it meets the same limit as the
  // call that names it.
  EXPECT_EQ(Fails("StartShell", "[24,80]"),
            "a shell is already active for this device or the desktop limit was reached");
  const std::string id = Quote(sh.ID);
  Must("WriteShell", "[" + id + "," + Quote(base::Base64Encode(base::Bytes(32768, ' '))) + "]");
  // Refused are one byte over the limit, empty input, base64 without its padding and base64 with a
  // character outside the alphabet. 32768 bytes have just been accepted, so the limit is exact.
  for (const std::string& bad : {Quote(base::Base64Encode(base::Bytes(32769, ' '))),
                                 std::string("\"\""), std::string("\"YQ\""), std::string("\"a!==\"")}) {
    EXPECT_EQ(Fails("WriteShell", "[" + id + "," + bad + "]"), "invalid terminal input");
  }
  EXPECT_EQ(Fails("ResizeShell", "[" + id + ",0,10]"), "invalid terminal dimensions");
  Must("ResizeShell", "[" + id + ",30,100]");
  // Waits for the device to see the new size, since the answer to ResizeShell alone would not show
  // that it arrived there.
  EXPECT_TRUE(rig_->shell->WaitResize(30, 100, 20s));
  // The shell on the selected device counts as one more on a device.
  EXPECT_EQ(Fails("RetireDevice", "[" + Quote(inst) + "]"),
            "finish active file, Shell and Tunnel operations before changing device configuration");
  Must("StopShell", "[" + id + "]");
  OneExit(sh.ID);
  // The input is valid base64 this time, so the refusal can come from nothing but the ended shell.
  EXPECT_EQ(Fails("WriteShell", "[" + id + ",\"YQ==\"]"), "shell is not active");
  EXPECT_EQ(Fails("ResizeShell", "[" + id + ",10,10]"), "shell is not active");
}

TEST_F(DesktopE2ETest, ANoOverwriteDownloadNeverReplacesAFileThatAppears) {
  Ready();
  // At 3 MiB the download reports progress before it completes, which gives the hook a moment to
  // create the destination.
  ASSERT_TRUE(base::WriteFileAtomic(Remote("r.bin"), base::Bytes(3 << 20, 'r')));
  Must("OpenLocalDirectory", "[" + Quote(Path("local")) + "]");
  // Someone writes the destination while the download runs.
  events_.OnEvent([&](const std::string& name, const std::string&) {
    // The hook runs on the thread that emits the event, so the file is on disk before the download
    // goes on. The exists check leaves it alone on later progress events.
    if (name == kEventTransferProgress && !fs::exists(Path("local/d.bin"))) {
      ASSERT_TRUE(base::WriteFileAtomic(Path("local/d.bin"), base::AsBytes("precious")));
    }
  });
  EXPECT_EQ(Fails("DownloadRemoteToLocal", "[" + Quote(Remote("r.bin")) + ",\"d.bin\",false]"),
            "local destination exists");
  events_.OnEvent({});
  EXPECT_EQ(ReadAll(Path("local/d.bin")), "precious");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Path("local"))) left.push_back(e.path().filename());
  // The file written by the hook is all that remains, so the refused download has removed its own
  // staging file.
  EXPECT_EQ(left, std::vector<std::string>{"d.bin"});
  // With overwrite it is replaced.
  Must("DownloadRemoteToLocal", "[" + Quote(Remote("r.bin")) + ",\"d.bin\",true]");
  EXPECT_EQ(fs::file_size(Path("local/d.bin")), 3u << 20);
}

// Downloads that replace one destination take turns: each leaves the whole
// of one remote file there, never a mix of both.
TEST_F(DesktopE2ETest, DownloadsToOneDestinationTakeTurns) {
  const std::string inst = Ready();
  const int64_t size = 3 << 20;
  ASSERT_TRUE(base::WriteFileAtomic(Remote("a.bin"), base::Bytes(size, 'a')));
  ASSERT_TRUE(base::WriteFileAtomic(Remote("b.bin"), base::Bytes(size, 'b')));
  const std::string dest = Path("local/one.bin");
  // The workspace is called directly with one client shared by both downloads, so nothing in the
  // page's call layer can put them in order first.
  std::shared_ptr<const admincore::Client> c = app_->workspace().workspaceClient(inst).value();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<std::future<base::Result<admincore::TransferResult>>> running;
    for (const char* name : {"a.bin", "b.bin"}) {
      running.push_back(
          std::async(std::launch::async, [&, name]() -> base::Result<admincore::TransferResult> {
            // Each download opens the destination for itself, as two independent calls would. TRY
            // returns the error from the lambda, which is why its result type is written out.
            const LocalDestination to = TRY(Workspace::openLocalDestination(dest));
            return app_->workspace().downloadToLocal(base::Context::Background(), *c, Remote(name),
                                                     to, true, inst);
          }));
    }
    for (auto& r : running) {
      auto got = r.get();
      ASSERT_TRUE(got) << got.error().Message();
    }
    const std::string text = ReadAll(dest);
    ASSERT_EQ(text.size(), static_cast<size_t>(size));
    // Both sources have the same size and consist of one letter each, so a single byte of the
    // other file would make both comparisons fail.
    EXPECT_TRUE(text == std::string(size, 'a') || text == std::string(size, 'b'));
    EXPECT_FALSE(fs::exists(dest + ".quarrix-part"));
  }
  // A destination is entered in this table while downloads use it. An empty table shows that the
  // last user removed its entry, so the table does not grow with the number of files.
  EXPECT_EQ(AppTestPeer::downloadDestinations(*app_), 0u);
}

// The selected device's download and a per-device one, started together
// against one file: they take turns, and the file holds the whole of the
// later one.
TEST_F(DesktopE2ETest, BothDownloadRoutesToOneFileTakeTurns) {
  const std::string inst = Ready();
  const size_t size = 3 << 20;
  ASSERT_TRUE(base::WriteFileAtomic(Remote("a.bin"), base::Bytes(size, 'a')));
  ASSERT_TRUE(base::WriteFileAtomic(Remote("b.bin"), base::Bytes(size, 'b')));
  const std::string dest = Path("local/both.bin");
  // The first download stops at its first progress, its staging file
  // written to, until the second is seen waiting.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> holding{false};
  std::once_flag freed;
  // release is called in the normal course and again by the scope guard. Setting a promise twice
  // throws, so call_once lets the first call through and makes the second do nothing.
  auto release = [&] { std::call_once(freed, [&] { go.set_value(); }); };
  std::future<base::Result<std::string>> first, second;
  // Before the futures wait for their downloads.
  base::ScopeExit unblock([&] {
    release();
    events_.OnEvent({});
  });
  events_.OnEvent([&](const std::string& name, const std::string& payload) {
    TransferProgress p;
    // Progress of the selected device's route carries no instance, that of the per-device route
    // does. The second download is thus let through and cannot be the one that stops here.
    if (name != kEventTransferProgress || !base::FromJSON(payload, p) || !p.Instance.empty())
      return;
    // exchange returns false to the first caller, so one progress event waits and the later ones
    // pass.
    if (!holding.exchange(true)) released.wait();
  });
  first = std::async(std::launch::async, [&] {
    return Call("DownloadFile", "[" + Quote(Remote("a.bin")) + "," + Quote(dest) + "]");
  });
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return holding.load(); }));
  second = std::async(std::launch::async, [&] {
    return Call("DownloadFileForDevice",
                "[" + Quote(inst) + "," + Quote(Remote("b.bin")) + "," + Quote(dest) + "]");
  });
  // Two users of one destination mean that the second download has arrived and is queued behind
  // the first. This is a check that lets the test continue, so the release below happens even if
  // it fails.
  EXPECT_TRUE(
      ::quarrix::testing::Eventually([&] { return AppTestPeer::destinationUsers(*app_) == 2; }));
  release();
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  // The first download already held the destination, so the second finishes last and its content
  // must be the one that stays.
  EXPECT_TRUE(ReadAll(dest) == std::string(size, 'b'));
  EXPECT_FALSE(fs::exists(dest + ".quarrix-part"));
  EXPECT_EQ(AppTestPeer::downloadDestinations(*app_), 0u);
}

// The destination's folder is opened before the device's file lock is
// waited for: a folder swapped for a link meanwhile puts nothing outside
// the root.
TEST_F(DesktopE2ETest, ADownloadWritesIntoTheFolderItCheckedNotWhereANameLaterPointsAt) {
  const std::string inst = Ready();
  Must("OpenLocalDirectory", "[" + Quote(Path("local")) + "]");
  ASSERT_TRUE(base::WriteFileAtomic(Remote("down.txt"), base::AsBytes("remote")));
  struct Case {
    const char* name;
    std::string relative;
    std::string swapped;  // the folder replaced by a link to one outside
    bool overwrite;
  };
  // The third case swaps a folder further up the path. Checking the last folder alone would miss
  // that, so the whole path down to the file has to be fixed when it is opened.
  const Case cases[] = {
      {"its folder", "sub/down.txt", "sub", true},
      {"its folder, without overwrite", "sub/down.txt", "sub", false},
      {"a folder above", "deep/sub/down.txt", "deep", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("local"));
    fs::remove_all(Path("outside"));
    ASSERT_TRUE(base::MkdirAllPrivate(Path("local/" + base::DirName(c.relative))));
    // outside has a sub folder of its own, so in the third case the path through the link leads to
    // a real folder. A download that looked the name up again would succeed there, and the check
    // below would find its file.
    ASSERT_TRUE(base::MkdirAllPrivate(Path("outside/sub")));
    const std::string args = "[" + Quote(inst) + "," + Quote(Remote("down.txt")) + "," +
                             Quote(c.relative) + "," + (c.overwrite ? "true" : "false") + "]";
    {
      HeldFileLock held(*app_, inst);
      auto running = std::async(std::launch::async,
                                [&] { return Call("DownloadRemoteToLocalForDevice", args); });
      // The names are swapped once the download counts as active, while the held lock keeps it
      // from transferring anything.
      ASSERT_TRUE(
          ::quarrix::testing::Eventually([&] { return AppTestPeer::fileActive(*app_) == 1; }));
      fs::rename(Path("local/" + c.swapped), Path("local/was"));
      fs::create_symlink(Path("outside"), Path("local/" + c.swapped));
      held.Release();
      auto done = running.get();
      EXPECT_TRUE(done) << done.error().Message();
    }
    // The folder that was opened has moved to local/was, and the file must be in it. Cutting
    // "deep" from "deep/sub/down.txt" leaves "/sub/down.txt", so the third case looks at
    // local/was/sub/down.txt.
    EXPECT_EQ(ReadAll(Path("local/was" + c.relative.substr(c.swapped.size()))), "remote");
    for (const auto& e : fs::recursive_directory_iterator(Path("outside"))) {
      EXPECT_TRUE(e.is_directory()) << e.path();
    }
    // Now that the name passes a link, it is refused outright.
    EXPECT_EQ(Fails("DownloadRemoteToLocalForDevice", args),
              "local path must not pass through a symbolic link");
  }
}

// The upload source is opened before the device's file lock is waited for:
// a name swapped for a link meanwhile sends nothing from outside the root.
TEST_F(DesktopE2ETest, AnUploadSendsTheFileItCheckedNotWhatANameLaterPointsAt) {
  const std::string inst = Ready();
  Must("OpenLocalDirectory", "[" + Quote(Path("local")) + "]");
  ASSERT_TRUE(base::MkdirAllPrivate(Path("local/sub")));
  ASSERT_TRUE(base::MkdirAllPrivate(Path("outside")));
  // The three local files have different contents, so what arrives on the device tells which of
  // them was read. Overwriting is on in the arguments, because both rounds send to the same remote
  // name.
  ASSERT_TRUE(base::WriteFileAtomic(Path("local/sub/up.txt"), base::AsBytes("inside")));
  ASSERT_TRUE(base::WriteFileAtomic(Path("outside/up.txt"), base::AsBytes("outside")));
  ASSERT_TRUE(base::WriteFileAtomic(Path("secret"), base::AsBytes("secret")));
  const std::string args = "[" + Quote(inst) + ",\"sub/up.txt\"," + Quote(Remote("up.txt")) + ",true]";
  struct Swap {
    std::string name;
    std::function<void()> swap;
  };
  // Either the file itself is replaced by a link or the folder holding it is. An open file stays
  // readable after its name is removed or its folder renamed, so both rounds must still send
  // "inside".
  const Swap swaps[] = {
      {"file", [&] {
         fs::remove(Path("local/sub/up.txt"));
         fs::create_symlink(Path("secret"), Path("local/sub/up.txt"));
       }},
      {"folder", [&] {
         fs::rename(Path("local/sub"), Path("local/was"));
         fs::create_symlink(Path("outside"), Path("local/sub"));
       }},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.name);
    {
      HeldFileLock held(*app_, inst);
      auto running = std::async(std::launch::async, [&] { return Call("UploadLocalFileForDevice", args); });
      ASSERT_TRUE(::quarrix::testing::Eventually([&] { return AppTestPeer::fileActive(*app_) == 1; }));
      s.swap();
      held.Release();
      auto done = running.get();
      EXPECT_TRUE(done) << done.error().Message();
    }
    EXPECT_EQ(ReadAll(Remote("up.txt")), "inside");
    // Now that the name is a link, it is refused outright.
    EXPECT_EQ(Fails("UploadLocalFileForDevice", args),
              "local path must not pass through a symbolic link");
    // Puts the tree back for the next round. After the folder swap the link is removed and the
    // real folder returns; after the file swap, the removal below takes away the link itself and
    // not the file it points at.
    if (fs::is_symlink(Path("local/sub"))) {
      fs::remove(Path("local/sub"));
      fs::rename(Path("local/was"), Path("local/sub"));
    }
    fs::remove(Path("local/sub/up.txt"));
    ASSERT_TRUE(base::WriteFileAtomic(Path("local/sub/up.txt"), base::AsBytes("inside")));
  }
}

TEST_F(DesktopE2ETest, RemoteTextLimitsAndNoLeftovers) {
  Ready();
  const std::string limit(2 * 1024 * 1024, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: opens
  };
  // The limit of 2 MiB is inclusive: 2097152 bytes open and one more is refused with a message of
  // its own. The string with the NUL is built with its length of 3, since it would otherwise end
  // at the NUL and hold just "a".
  const Case cases[] = {
      {"exactly 2 MiB", limit, ""},
      {"empty", "", ""},
      {"one byte more", limit + "a", "remote text editor limit is 2 MiB"},
      {"a NUL", std::string("a\0b", 3), "remote file is not supported UTF-8 text or exceeds 2 MiB"},
      {"bad UTF-8", "a\xff\xfe", "remote file is not supported UTF-8 text or exceeds 2 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(Remote("t.txt"), base::AsBytes(c.content)));
    auto got = Call("OpenRemoteText", "[" + Quote(Remote("t.txt")) + "]");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      RemoteTextFile f;
      ASSERT_TRUE(base::FromJSON(*got, f));
      EXPECT_EQ(f.Content, c.content);
      EXPECT_EQ(f.Bytes, static_cast<int64_t>(c.content.size()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_TRUE(EditLeftovers().empty());
  }
  EXPECT_EQ(Fails("OpenRemoteText", "[" + Quote(rig_->device_root) + "]"), "remote path is not a regular file");

  const std::string save_error =
      "remote text editor accepts at most 2 MiB of UTF-8 text without NUL bytes";
  EXPECT_EQ(Fails("SaveRemoteText", "[" + Quote(Remote("t.txt")) + "," + Quote(limit + "a") +
                                        ",\"\",true]"),
            save_error);
  EXPECT_EQ(Fails("SaveRemoteText", "[" + Quote(Remote("t.txt")) + ",\"x\",\"zz\",false]"),
            "valid expected SHA-256 is required to prevent stale edits");
  // An upper-case expected hash is accepted.
  ASSERT_TRUE(base::WriteFileAtomic(Remote("t.txt"), base::AsBytes("old")));
  // Hashes are normally written in lower case here; this one must match in upper case too. The
  // save empties the file, so the same hash is stale in the last call and that save is refused.
  std::string upper = HexSha("old");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Must("SaveRemoteText", "[" + Quote(Remote("t.txt")) + ",\"\"," + Quote(upper) + ",false]");
  EXPECT_EQ(ReadAll(Remote("t.txt")), "");
  // A save the device refuses leaves nothing behind either.
  EXPECT_FALSE(Call("SaveRemoteText", "[" + Quote(Remote("t.txt")) + ",\"y\"," + Quote(upper) + ",false]"));
  EXPECT_TRUE(EditLeftovers().empty());
}

TEST_F(DesktopE2ETest, TunnelRulesAndTheCallersEnd) {
  const std::string inst = Ready();
  // The valid range is 1 to 30 minutes; 0 and 31 lie just outside it, and -1 covers negative
  // values.
  for (int64_t minutes : {0, 31, -1}) {
    EXPECT_EQ(Fails("StartTunnelForDevice", "[" + Quote(inst) + ",\"127.0.0.1:0\"," +
                                                Quote(rig_->echo.Address()) + "," +
                                                std::to_string(minutes) + "]"),
              "tunnel duration must be 1 to 30 minutes");
  }
  // A target the pairing does not grant goes to the device's tunnel,
  // which refuses it; with owner access on it needs an owner forward.
  std::string refused = Fails("StartTunnel", "[\"127.0.0.1:0\",\"127.0.0.1:9\",30]");
  EXPECT_TRUE(refused.starts_with("target-not-authorized: ")) << refused;
  DesktopConfig cfg = app_->core().GetConfig();
  // The same call now fails with a different error, so the owner setting changes which rule a
  // target outside the grant is measured against.
  cfg.Connections[0].OwnerEnabled = true;
  Must("SaveConfig", "[" + base::ToJSON(cfg) + "]");
  EXPECT_EQ(Fails("StartTunnel", "[\"127.0.0.1:0\",\"127.0.0.1:9\",30]"),
            "owner-unavailable: Agent-approved Owner SSH target 127.0.0.1:22 is required");

  // The caller's context ends while the tunnel opens: no tunnel, no events.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The page's methods take no context, so the opening is called directly. The context has ended
  // before the call, so it must fail with the cancellation and send neither an opened nor a closed
  // event.
  auto opened = app_->workspace().startTunnelOpening(ended, inst, app_->core().currentClient(), "127.0.0.1:0", 1,
                                         rig_->echo.Address());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "context canceled");
  EXPECT_TRUE(events_.Of<TunnelOpened>(kEventTunnelOpened).empty());
  EXPECT_TRUE(events_.Of<TunnelClosed>(kEventTunnelClosed).empty());

  // Once open, the tunnel no longer follows the caller's context.
  auto [caller, end_caller] = base::WithCancel(base::Context::Background());
  auto kept = app_->workspace().startTunnelOpening(caller, inst, app_->core().currentClient(), "127.0.0.1:0", 1,
                                       rig_->echo.Address());
  ASSERT_TRUE(kept) << kept.error().Message();
  end_caller();
  // Data passing after the caller's context has ended shows that the open tunnel has a lifetime of
  // its own. It then ends through StopTunnel, as the wait for one closing event confirms.
  EXPECT_EQ(EchoThrough(kept->Listen, "still open"), "still open");
  EXPECT_TRUE(events_.Of<TunnelClosed>(kEventTunnelClosed).empty());
  Must("StopTunnel", "[" + Quote(kept->ID) + "]");
  ASSERT_TRUE(events_.Wait([&] { return events_.Of<TunnelClosed>(kEventTunnelClosed).size() == 1; }));
  EXPECT_EQ(events_.Of<TunnelOpened>(kEventTunnelOpened).size(), 1u);
}

TEST_F(DesktopE2ETest, ADisabledDeviceGetsNoTunnelEitherWay) {
  const std::string inst = Ready();
  struct Case {
    std::optional<bool> device;
    bool fleet_disabled;
    bool allowed;
  };
  // The device's own setting decides when there is one: true allows the tunnel although the fleet
  // disables it, and false forbids it although the fleet does not. Without a device setting the
  // fleet's applies.
  const Case cases[] = {
      {std::nullopt, true, false},
      {true, true, true},
      {false, false, false},
      {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    DesktopConfig cfg = app_->core().GetConfig();
    cfg.Connections[0].TunnelEnabled = c.device;
    cfg.Capabilities.TunnelDisabled = c.fleet_disabled;
    Must("SaveConfig", "[" + base::ToJSON(cfg) + "]");
    for (const std::string& call :
         {"StartTunnelForDevice:[" + Quote(inst) + ",\"127.0.0.1:0\"," + Quote(rig_->echo.Address()) + ",1]",
          "StartTunnel:[\"127.0.0.1:0\"," + Quote(rig_->echo.Address()) + ",1]"}) {
      // The method name and its arguments share one string and are split at the first colon. The
      // arguments contain colons of their own in the addresses, which stay untouched.
      const size_t colon = call.find(':');
      auto got = Call(call.substr(0, colon), call.substr(colon + 1));
      if (c.allowed) {
        ASSERT_TRUE(got) << got.error().Message();
        TunnelOpened t;
        ASSERT_TRUE(base::FromJSON(*got, t));
        Must("StopTunnel", "[" + Quote(t.ID) + "]");
        // Waiting for this tunnel's own closing event keeps the cases apart and settles the counts
        // compared at the end.
        ASSERT_TRUE(events_.Wait([&] {
          for (const TunnelClosed& e : events_.Of<TunnelClosed>(kEventTunnelClosed)) {
            if (e.ID == t.ID) return true;
          }
          return false;
        }));
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "TCP Tunnel is disabled for this device in Settings");
      }
    }
  }
  EXPECT_EQ(events_.Of<TunnelOpened>(kEventTunnelOpened).size(),
            events_.Of<TunnelClosed>(kEventTunnelClosed).size());
}

TEST_F(DesktopE2ETest, RetirementRefusesFirstAndLeavesNoTwoTruths) {
  const std::string one = PairDevice("one", FullGrant(), rig_->relay->URL());
  const std::string two = PairDevice("two", FullGrant(), rig_->relay->URL());
  Must("SelectDevice", "[" + Quote(one) + "]");
  // Gives the device a label, so that its removal on retirement can be seen later.
  Must("UpdateDeviceLabel", "[" + Quote(one) + ",\"first\",\"\"]");
  auto status_of = [&](const std::string& inst) {
    base::JsonValue dash = base::ParseJSON(Must("GetDashboard", "[]")).value();
    for (const base::JsonValue& d : dash.Find("devices")->Items()) {
      if (d.Find("instance")->Text() == inst) return d.Find("status")->Text();
    }
    return std::string("missing");
  };

  // Refusals before anything is revoked.
  {
    // Held where a transfer holds it: below the page's own lock, so the
    // App is called directly.
    std::unique_lock busy(AppTestPeer::transfer(*app_));
    EXPECT_EQ(app_->workspace().RetireDevice(one).error().Message(),
              "cannot retire a device during a file transfer");
  }
  EXPECT_EQ(Fails("RetireDevice", "[\"unknown\"]"), "device has no local connection profile");
  // The refusals above must come before any change: the device is still paired.
  EXPECT_EQ(status_of(one), "paired");

  // A per-device transfer takes no transfer lock: held at the device's file
  // lock, it still keeps the device from retiring.
  ASSERT_TRUE(rig_->Serve(false));
  ASSERT_TRUE(base::WriteFileAtomic(Remote("keep.bin"), base::AsBytes("kept")));
  {
    HeldFileLock held(*app_, one);
    auto running = std::async(std::launch::async, [&] {
      return Call("DownloadFileForDevice",
                  "[" + Quote(one) + "," + Quote(Remote("keep.bin")) + "," + Quote(Path("keep.bin")) + "]");
    });
    ASSERT_TRUE(::quarrix::testing::Eventually([&] { return AppTestPeer::fileActive(*app_) == 1; }));
    // The transfer is waiting for its file lock and has moved no data yet, but it already counts
    // as active. Retiring now would take the device away from under it.
    EXPECT_EQ(Fails("RetireDevice", "[" + Quote(one) + "]"),
              "finish active file, Shell and Tunnel operations before changing device configuration");
    held.Release();
    auto done = running.get();
    EXPECT_TRUE(done) << done.error().Message();
  }
  EXPECT_EQ(ReadAll(Path("keep.bin")), "kept");
  EXPECT_EQ(status_of(one), "paired");

  // The configuration after retirement cannot give a client: the pairing
  // is revoked, the file and memory keep the profile.
  AppTestPeer::change(*app_, [&](DesktopConfig& c) { c.Connections[1].RelayURL = "https://bad/"; });
  // Retiring the first device would select the second, whose relay address is now unusable, so no
  // client can be made for it. The call fails after the revocation, and both profiles and the old
  // selection must remain in memory and on disk, so that a retry finds what it needs.
  EXPECT_FALSE(Call("RetireDevice", "[" + Quote(one) + "]"));
  EXPECT_NE(status_of(one), "paired");
  EXPECT_EQ(app_->core().GetConfig().Connections.size(), 2u);
  auto file = readConfigFile(Path("desktop/config.json"), DesktopConfig{}).value();
  EXPECT_EQ(file.Connections.size(), 2u);
  EXPECT_EQ(file.SelectedInstance, one);
  AppTestPeer::change(*app_, [&](DesktopConfig& c) { c.Connections[1].RelayURL = rig_->relay->URL(); });

  // The retry completes the retirement; the selected device's successor
  // is selected, its names stay, its label goes.
  Must("RetireDevice", "[" + Quote(one) + "]");
  EXPECT_EQ(status_of(one), "revoked");
  // The retired device keeps no pooled connection.
  for (const auto& e : admincore::CurrentPackage()->Pool().View()) EXPECT_NE(e.instance, one);
  DesktopConfig now = app_->core().GetConfig();
  // After the retry the memory, the client in use and the file agree: one profile is left and the
  // second device is selected.
  ASSERT_EQ(now.Connections.size(), 1u);
  EXPECT_EQ(now.SelectedInstance, two);
  EXPECT_FALSE(now.DeviceLabels.contains(one));
  EXPECT_TRUE(now.NativeSSHAliases.contains(one));
  EXPECT_EQ(app_->core().currentClient()->Config().AgentInstance, two);
  EXPECT_EQ(readConfigFile(Path("desktop/config.json"), DesktopConfig{})->Connections.size(), 1u);
  Must("RetireDevice", "[" + Quote(two) + "]");
  // With the last profile gone there is no successor, and the selection becomes empty.
  EXPECT_EQ(app_->core().GetConfig().SelectedInstance, "");
}

TEST_F(DesktopE2ETest, DelegationChecksTheSelectionItSigns) {
  const std::string inst = Ready();
  const std::string args = "[\"/nonexistent/bundle\"," + Quote(Path("grant")) + ",%d,true,false,true,true]";
  // The validity runs from 1 to 720 hours; 0 and 721 are the nearest values outside. args is a
  // format string whose %d takes the hours.
  for (int hours : {0, 721}) {
    EXPECT_EQ(Fails("GrantDelegation", base::Sprintf(args, hours)),
              "delegation validity must be between 1 and 720 hours");
  }
  // 720 hours passes the checks and reaches the client's own.
  std::string err = Fails("GrantDelegation", base::Sprintf(args, 720));
  // The call still fails, but with neither of the errors checked here, so both the validity and
  // the selection were accepted before it failed.
  EXPECT_NE(err, "delegation validity must be between 1 and 720 hours");
  EXPECT_NE(err, "select an active directly paired Agent before creating a delegation");
  // Selects an instance without a connection profile while the hours are valid, so the selection
  // check alone can refuse.
  AppTestPeer::change(*app_, [](DesktopConfig& c) { c.SelectedInstance = "elsewhere"; });
  EXPECT_EQ(Fails("GrantDelegation", base::Sprintf(args, 24)),
            "select an active directly paired Agent before creating a delegation");
  (void)inst;
}


TEST_F(DesktopE2ETest, VerifyingAllDevicesRunsFourAtATimeInProfileOrder) {
  // The relay's limit equals the number of verifications allowed at once. Slow closing is then not
  // counted as a fifth connection, while a real fifth still is.
  SilentRelay silent(4);
  std::vector<std::string> order;
  state::Permission diag;
  diag.Diagnostic = true;
  for (int i = 0; i < 10; i++) order.push_back(PairDevice("d" + std::to_string(i), diag, silent.URL()));
  AppTestPeer::setVerifyTimeout(*app_, 1500ms);
  base::JsonValue all = base::ParseJSON(Must("VerifyAllDevices", "[]")).value();
  ASSERT_EQ(all.Items().size(), 10u);
  for (size_t i = 0; i < order.size(); i++) {
    // The answers must follow the order of the profiles and not the order in which the
    // verifications finished.
    EXPECT_EQ(all.Items()[i].Find("instance")->Text(), order[i]);
    EXPECT_NE(all.Items()[i].Find("result")->Find("error"), nullptr);
  }
  EXPECT_LE(silent.Peak(), 4);
  // Shows that the relay was really contacted; if every verification had failed earlier, the upper
  // bound would hold for no reason.
  EXPECT_GE(silent.Peak(), 1);
}

TEST_F(DesktopE2ETest, AConfigurationSavedDuringVerificationDiscardsItsResult) {
  SilentRelay silent;
  state::Permission diag;
  diag.Diagnostic = true;
  const std::string inst = PairDevice("slow", diag, silent.URL());
  // The verification is held until the save is done, however slow the
  // machine; then the relay refuses it, which is never retried.
  AppTestPeer::setVerifyTimeout(*app_, 120s);
  auto verifying = std::async(std::launch::async, [&] { return Must("VerifyDevice", "[" + Quote(inst) + "]"); });
  // The save must fall inside the verification, so it waits until the verification has reached the
  // relay.
  ASSERT_TRUE(silent.WaitAccepted(1));
  DesktopConfig cfg = app_->core().GetConfig();
  cfg.Language = "en-US";
  Must("SaveConfig", "[" + base::ToJSON(cfg) + "]");
  // The refusal is set up before the held connection is let through, so that connection already
  // meets it.
  rig_->relay->SetKnobs({.connect_status = 403});
  silent.PassTo(rig_->relay->Address());
  // The caller gets an empty verification instead of the refusal, because the configuration it was
  // made for has been replaced. The dashboard row must show no check either.
  EXPECT_EQ(verifying.get(), base::ToJSON(admincore::Verification{}));
  base::JsonValue dash = base::ParseJSON(Must("GetDashboard", "[]")).value();
  ASSERT_EQ(dash.Find("devices")->Items().size(), 1u);
  EXPECT_EQ(dash.Find("devices")->Items()[0].Find("checked_at"), nullptr);

  // Without the save the result, the relay's refusal, is kept and laid
  // over the row.
  auto kept = MustAs<admincore::Verification>("VerifyDevice", "[" + Quote(inst) + "]");
  EXPECT_NE(kept.Error, "");
  dash = base::ParseJSON(Must("GetDashboard", "[]")).value();
  EXPECT_EQ(dash.Find("devices")->Items()[0].Find("last_error")->Text(), kept.Error);
  EXPECT_EQ(MustAs<admincore::Verification>("VerifyDevice", "[\"nobody\"]").Error,
            "selected device has no connection profile");
}

TEST_F(DesktopE2ETest, FleetPresenceAsksFourAtATimeAndKeepsTheListOrder) {
  state::Permission diag;
  diag.Diagnostic = true;
  std::vector<std::string> order;
  for (int i = 0; i < 10; i++) order.push_back(PairDevice("p" + std::to_string(i), diag, rig_->relay->URL()));
  // The relay holds its answers back, so requests pile up until the client's own limit stops them.
  // The test sees four under way before it releases them.
  rig_->relay->SetKnobs({.presence_hold = true});
  auto asking = std::async(std::launch::async, [&] { return Must("GetFleetPresence", "[]"); });
  ASSERT_TRUE(rig_->relay->WaitPresenceInFlight(4, 30s));
  rig_->relay->ReleasePresence();
  base::JsonValue got = base::ParseJSON(asking.get()).value();
  ASSERT_EQ(got.Items().size(), 10u);
  for (size_t i = 0; i < order.size(); i++) {
    EXPECT_EQ(got.Items()[i].Find("instance")->Text(), order[i]);
    // The devices are paired, but none is being served, so the relay knows them as offline.
    EXPECT_EQ(got.Items()[i].Find("state")->Text(), "offline");
  }
  // The ten requests have all been made by now, so a peak of exactly 4 shows that the limit was
  // reached and not passed.
  EXPECT_EQ(rig_->relay->PresencePeak(), 4);
}

TEST_F(DesktopE2ETest, FleetPresenceEndsByItsDeadlineAndNamesWhatItCouldNotAsk) {
  state::Permission diag;
  diag.Diagnostic = true;
  const std::string held = PairDevice("held", diag, rig_->relay->URL());
  const std::string bare = PairDevice("bare", diag, rig_->relay->URL());
  AppTestPeer::change(*app_, [&](DesktopConfig& c) {
    // Removes the profile but not the pairing, so the device stays in the list with nothing to ask
    // through.
    std::erase_if(c.Connections, [&](const DeviceConnection& p) { return p.Instance == bare; });
  });
  rig_->relay->SetKnobs({.presence_hold = true});
  // The relay holds its answer until after the call has returned, so the deadline of 300 ms has to
  // end it. The held device is then reported as unknown, with a reason, and not as offline.
  AppTestPeer::setPresenceTimeout(*app_, 300ms);
  base::JsonValue got = base::ParseJSON(Must("GetFleetPresence", "[]")).value();
  rig_->relay->ReleasePresence();
  ASSERT_EQ(got.Items().size(), 2u);
  // Sorted by subject: "bare" before "held".
  EXPECT_EQ(got.Items()[0].Find("instance")->Text(), bare);
  EXPECT_EQ(got.Items()[0].Find("reason_code")->Text(), "not-configured");
  EXPECT_EQ(got.Items()[1].Find("instance")->Text(), held);
  EXPECT_EQ(got.Items()[1].Find("state")->Text(), "unknown");
  EXPECT_NE(got.Items()[1].Find("reason_code"), nullptr);
}

}  // namespace
}  // namespace quarrix::desktop
