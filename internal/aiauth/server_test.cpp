/*
 * Runs a real server on a socket in a throw-away folder and talks to it as a client, so that
 * replies, bounds, file handling and shutdown are judged from outside. The fixture builds a
 * Manager over fake hooks and creates one grant; Start puts a server in front of it, and Post and
 * DevicesStatus send calls through the socket. Tests steer calls through the hooks, which are set
 * before Start because the server's threads read them, and a Latch holds calls inside the executor
 * while a test acts. The server is a local of the test body, so it is gone before the fixture
 * members it uses.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/server.h"
#include "internal/aiauth/test_support.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/unix_conn.h"
#include "testing/eventually.h"
#include "testing/services/aicli/aicli.h"

namespace quarrix::aiauth {
namespace {

namespace fs = std::filesystem;
using testing::Clock;
using testing::Dev;
using testing::Hooks;
using testing::TempDir;
namespace aicli = quarrix::testing::aicli;

constexpr std::string_view kFixedReply =
    R"({"schema":"quarrix.cli/v1","ok":false,"operation":"","error":{"category":"",)"
    R"("code":"invalid_request","message":"Invalid or ambiguous AI request","retryable":false}})"
    "\n";

// A context that ends by its deadline.
base::Context Limited(std::chrono::seconds s = std::chrono::seconds(20)) {
  return base::WithTimeout(base::Context::Background(), s).first;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Gives the permission bits with setuid, setgid and sticky, or 0 when there is no such file, so a
// missing file fails a comparison with 0600.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A socket file with nobody listening, as a crash leaves it.
void StaleSocket(const std::string& path, mode_t mode) {
  // bind creates the socket file and close does not remove it. Without a listen, a later connect
  // to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays null-terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // Set after bind, because the umask shapes the mode bind gives the file.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Lets an executor run until the test opens it.
class Latch {
 public:
  // Holds the calling executor until Open or the end of its context. When both have happened the
  // context wins, and the result is "canceled" instead of "done".
  Outcome Wait(const base::Context& ctx) {
    std::unique_lock l(mu_);
    // Counted before the notify, under the lock, so a WaitFor that wakes sees this call.
    waiting_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || ctx.Done(); });
    waiting_--;
    return Outcome{base::JsonValue::String(ctx.Done() ? "canceled" : "done"), std::nullopt};
  }
  // Returns once at least n calls are inside Wait at the same moment. Calls that have left no
  // longer count.
  void WaitFor(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return waiting_ >= n; });
  }
  // There is no way back: later calls to Wait return at once, so a test that needs to block again
  // makes a new Latch.
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Wakes waiters to look at their contexts again.
  void Poke() { cv_.notify_all(); }

 private:
  // Guards waiting_ and open_.
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = testing::NewTestManager(dir.Join("grants.json"), clock, hooks);
    auto c = m->Create("g", "write", {Dev("dev-1")}, 0);
    ASSERT_TRUE(c);
    grant = *c;
  }
  void TearDown() override {
    if (latch) latch->Open();
  }
  // The background context never ends, so this server runs until Close or until its pointer is
  // dropped.
  base::Result<std::unique_ptr<Server>> Start(ServerLimits limits = {}) {
    return StartServer(base::Context::Background(), endpoint, *m, limits);
  }
  // Puts the request in as raw text beside the grant's code, giving
  // {"code":"...","request":{"operation":"devices"}}. Nothing is checked here, so odd requests
  // reach the server unchanged.
  std::string Body(std::string_view request_json) {
    return R"({"code":")" + grant.Code + R"(","request":)" + std::string(request_json) + "}";
  }
  // The status of a "devices" call: 200 while served.
  int DevicesStatus() {
    // A failed exchange gives 0, which lets callers poll this. The manager's refusals also carry
    // status 200, so the value shows that the server answered, not that the grant was accepted.
    auto r = Post(R"({"operation":"devices"})");
    return r ? r->status : 0;
  }
  base::Result<aicli::Reply> Post(std::string_view request_json) {
    return aicli::Exchange(Limited(), sock, aicli::PostBytes(Body(request_json)));
  }
  // Blocks every operation until the latch opens (or its call ends).
  void Block() {
    // Call this before Start: the executor hook is a plain std::function, read without a lock by
    // the server's threads.
    latch = std::make_unique<Latch>();
    hooks.execute = [this](const base::Context& ctx, const Request&, const Device&) {
      // The end of a context does not signal the latch's condition variable by itself, so the
      // callback pokes it.
      auto wake = ctx.AfterFunc([this] { latch->Poke(); });
      return latch->Wait(ctx);
    };
  }

  TempDir dir;
  // Not created here. StartServer makes it, and some tests prepare it themselves first.
  std::string folder = dir.Join(".quarrix-ai");
  std::string endpoint = dir.Join(".quarrix-ai/endpoint.json");
  std::string sock = dir.Join(".quarrix-ai/access.sock");
  // Clock and hooks stand before the manager, which keeps callbacks into both. Members are
  // destroyed in reverse order, so the manager goes first.
  Clock clock;
  Hooks hooks;
  std::unique_ptr<Manager> m;
  Created grant;
  std::unique_ptr<Latch> latch;
  // Takes the error of a create_directory call so that it does not throw.
  std::error_code ec_;
};

TEST_F(ServerTest, ServesAndCleansUp) {
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(sock) & 0777, 0600u);
  EXPECT_EQ(Mode(endpoint), 0600u);
  std::ifstream f(endpoint);
  // Compared byte for byte, so key order and the lack of a final newline count too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}),
            R"({"network":"unix","address":")" + sock + R"("})");
  auto path = aicli::ReadEndpoint(endpoint);
  ASSERT_TRUE(path);
  // The client's own reader must find the same path in the file.
  EXPECT_EQ(*path, sock);

  auto r = aicli::Call(Limited(), sock, grant.Code, R"({"operation":"devices"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_type, "application/json");
  EXPECT_TRUE(r->body.starts_with(R"({"schema":"quarrix.cli/v1","ok":true,"operation":"devices")"))
      << r->body;
  EXPECT_TRUE(r->body.ends_with("}\n"));

  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(Exists(endpoint));
  EXPECT_FALSE(Exists(sock));
  EXPECT_TRUE((*s)->Close()) << "a second close does nothing";
}

TEST_F(ServerTest, RoutesAndEnvelopes) {
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string body = Body(R"({"operation":"devices"})");
  auto len = std::to_string(body.size());
  // Only POST with the exact target /v1/call is routed. A trailing slash, a query and even a bare
  // "?" make it another target, which is answered 404.
  const std::string routes[] = {
      "GET /v1/call HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /v1/call/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + body,
      "POST /v1/call?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + body,
      "POST /v1/call? HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + body,
      "PUT /v1/call HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + body,
  };
  for (const std::string& raw : routes) {
    auto r = aicli::Exchange(Limited(), sock, raw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 404) << raw;
    EXPECT_EQ(r->body, "invalid AI operation endpoint\n");
    EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  }
  // Bad envelopes are not HTTP errors: they get status 200 and one fixed reply, whatever the
  // defect. An unknown key at either level, a key repeated in other case, a non-object, an empty
  // body and trailing text are all refused this way.
  const std::string envelopes[] = {
      R"({"code":"x","request":{"operation":"devices"},"extra":1})",
      R"({"code":"x","request":{"operation":"devices","approval":"y"}})",
      R"({"code":"x","CODE":"y","request":{}})",
      R"([1])",
      "",
      R"({"code":"x","request":{"operation":"devices"}} trailing)",
  };
  for (const std::string& e : envelopes) {
    auto r = aicli::Exchange(Limited(), sock, aicli::PostBytes(e));
    ASSERT_TRUE(r) << e;
    EXPECT_EQ(r->status, 200) << e;
    EXPECT_EQ(r->body, kFixedReply) << e;
  }
}

// Every change lands on the very next call of a kept-alive connection,
// whether the call is refused early or runs whole.
TEST_F(ServerTest, KeptAliveConnectionSeesEachChange) {
  // Replaces the gate hook so that it follows the same flag Published reports. Otherwise the two
  // could disagree about whether the gate is open.
  m->BeginOperation = [this]() -> base::Result<std::function<void()>> {
    if (!hooks.gate_open.load()) return base::Error("update_in_progress: restarting");
    return std::function<void()>([] {});
  };
  auto s = Start();
  ASSERT_TRUE(s);
  auto conn = aicli::KeptAlive::Dial(Limited(), sock);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string wrong = grant.Code;
  // Keeps the length and changes only the last character: "...A" becomes "...B", and any other
  // ending becomes "...A".
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Step {
    const char* name;
    std::function<void()> change;
    bool right_code;
    std::string want;  // the error's code, "" for a served call
  };
  // The steps build on each other, since a change stays in force until a later step undoes it. The
  // order of checks shows as well: with a wrong code, a closed gate or a switched-off service is
  // still what gets reported, so both come before the code.
  const Step steps[] = {
      {"wrong code", [] {}, false, "authorization_invalid"},
      {"served", [] {}, true, ""},
      {"switched off", [&] { hooks.enabled = false; }, true, "authorization_disabled"},
      {"off, wrong code", [] {}, false, "authorization_disabled"},
      {"switched on", [&] { hooks.enabled = true; }, true, ""},
      {"gate closed", [&] { hooks.gate_open = false; }, false, "update_in_progress"},
      {"gate open", [&] { hooks.gate_open = true; }, false, "authorization_invalid"},
      {"revoked", [&] { ASSERT_TRUE(m->Revoke(grant.Grant.ID)); }, true, "authorization_revoked"},
  };
  for (const Step& st : steps) {
    st.change();
    auto r = conn->Call(st.right_code ? grant.Code : wrong, R"({"operation":"devices"})");
    ASSERT_TRUE(r) << st.name << ": " << r.error().Message();
    // Refusals have status 200 too, so only the body tells them from a served call.
    EXPECT_EQ(r->status, 200) << st.name;
    auto code = r->body.find(R"("code":")" + st.want + "\"");
    if (st.want.empty()) {
      EXPECT_NE(r->body.find(R"("ok":true)"), std::string::npos) << st.name << ": " << r->body;
    } else {
      EXPECT_NE(code, std::string::npos) << st.name << ": " << r->body;
    }
  }
}

// The console's switch reads its state under a lock that a configuration
// write holds across an fsync: refusals that need nothing more are still
// answered while it waits.
TEST_F(ServerTest, RefusalsAnsweredWhileTheSwitchWaits) {
  std::promise<void> release;
  // A shared future lets any number of calls wait on the one release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  // Counts the question and then blocks. Published keeps the fixture's hook, which answers at once
  // from the atomics.
  m->Enabled = [&] {
    asked++;
    released.wait();
    return true;
  };
  auto s = Start();
  ASSERT_TRUE(s);
  std::string wrong = grant.Code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  auto refused = aicli::Call(Limited(), sock, wrong, R"({"operation":"devices"})");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_NE(refused->body.find(R"("code":"authorization_invalid")"), std::string::npos)
      << refused->body;
  auto unread = aicli::Exchange(Limited(), sock, aicli::PostBytes(R"({"code":1})"));
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->body, kFixedReply);
  // Neither refusal asked Enabled. Had one done so, it would have hung until its client's
  // deadline.
  EXPECT_EQ(asked.load(), 0);
  // A call that passes them waits for the switch on a worker.
  auto served = std::async(std::launch::async, [&] { return DevicesStatus(); });
  EXPECT_TRUE(quarrix::testing::Eventually([&] { return asked.load() == 1; }));
  // Has to come before served.get(), as the call cannot finish while Enabled is blocked.
  release.set_value();
  EXPECT_EQ(served.get(), 200);
}

TEST_F(ServerTest, HeadersOfEveryReply) {
  auto s = Start();
  ASSERT_TRUE(s);
  // Reads the connection to its end and returns the bytes as they came, so that header lines can
  // be searched for.
  auto raw = [&](std::string_view req) {
    auto conn = base::DialUnix(Limited(), sock);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(base::WriteAll(**conn, base::AsBytes(req)));
    auto all = base::ReadAllLimited(**conn, 1 << 20);
    return all ? std::string(base::AsString(*all)) : std::string();
  };
  const std::string json = raw(aicli::PostBytes(Body(R"({"operation":"<&>"})")));
  EXPECT_NE(json.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(\u003c\u0026\u003e)"), std::string::npos) << json;
  // A wrong route gets a plain-text reply, which must also tell browsers not to guess its type.
  const std::string text = raw("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(text.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << text;
}

TEST_F(ServerTest, CurlAsAnIndependentClient) {
  auto s = Start();
  ASSERT_TRUE(s);
  base::BufferWriter out;
  base::BufferReader in(base::ToBytes(Body(R"({"operation":"devices"})")));
  // --data-binary @- sends standard input byte for byte, and -i puts the reply's head into the
  // output. The URL's host only fills the Host header, since --unix-socket decides where curl
  // connects.
  auto p = base::Process::Start(
      Limited(), base::Command{.Path = "curl",
                               .Args = {"-sS", "-i", "--unix-socket", sock, "-X", "POST",
                                        "-H", "Content-Type: application/json", "--data-binary",
                                        "@-", "http://localhost/v1/call"},
                               .Stdin = &in,
                               .Stdout = &out});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Wait());
  const std::string reply(base::AsString(out.Data()));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find(R"("ok":true,"operation":"devices")"), std::string::npos) << reply;
}

TEST_F(ServerTest, BodyLimit) {
  // With a single slot, a case that failed to give its slot back would make the next one fail with
  // 429.
  auto s = Start({.slots = 1});
  ASSERT_TRUE(s);
  const size_t limit = 48u * 1024 * 1024;
  // The bound is inclusive: 50331648 bytes are read whole, and 50331649 are refused with 413.
  for (size_t size : {limit, limit + 1}) {
    // Spaces are JSON whitespace, so the body holds no value and ends as a refused envelope once
    // it has been read.
    std::string body(size, ' ');
    auto r = aicli::Exchange(Limited(std::chrono::seconds(120)), sock, aicli::PostBytes(body));
    ASSERT_TRUE(r) << size;
    if (size == limit) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, kFixedReply) << "read whole, then refused as an envelope";
    } else {
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->body, "request exceeds limit\n");
    }
  }
  // A chunked body past the limit is cut off as well.
  std::string chunked = "POST /v1/call HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, ' ');
  char head[32];
  // The chunk size is written in hexadecimal: 1 << 20 gives "100000".
  std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
  // 49 chunks of 1 MiB are one more than the 48 MiB allowed. No length is announced, so the server
  // can only find out by counting as it reads.
  for (int i = 0; i < 49; i++) chunked += head + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto c = aicli::Exchange(Limited(std::chrono::seconds(120)), sock, chunked);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 413);
  EXPECT_EQ(DevicesStatus(), 200) << "the single slot was released";
}

TEST_F(ServerTest, AdmissionRefusesWithoutWaiting) {
  // Comes before Start, as the hook must be in place before a call can arrive.
  Block();
  auto s = Start();
  ASSERT_TRUE(s);
  std::vector<std::future<base::Result<aicli::Reply>>> held;
  // As many calls as the default number of slots, each on its own thread because Post blocks until
  // its reply.
  for (int i = 0; i < 32; i++) {
    held.push_back(std::async(std::launch::async, [&] { return Post(R"({"operation":"inspect","instance":"dev-1"})"); }));
  }
  // All 32 must be inside the executor together; otherwise a slot could still be free for the next
  // call.
  latch->WaitFor(32);
  // The 33rd call is answered while the others are still held, so it was refused and not queued.
  auto refused = Post(R"({"operation":"devices"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "too many AI operations\n");
  latch->Open();
  // Refusing the extra call must not have disturbed those already admitted.
  for (auto& h : held) {
    auto r = h.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(DevicesStatus(), 200);
}

TEST_F(ServerTest, HeaderBounds) {
  auto s = Start({.header_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(s);
  // The padding value alone is 4097 bytes, one more than header_bytes allows.
  const std::string big = "POST /v1/call HTTP/1.1\r\nX-Pad: " + std::string(4097, 'a') + "\r\n\r\n";
  auto r = aicli::Exchange(Limited(), sock, big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);

  // Headers trickled a byte at a time: the limit holds from their start, so
  // the server hangs up although bytes keep coming.
  auto conn = base::DialUnix(Limited(), sock);
  ASSERT_TRUE(conn);
  const auto started = base::MonoClock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string_view head = "POST /v1/call HTTP/1.1\r\nX-Slow: ";
    // 400 bytes at 20 ms each take at least 8 seconds, far beyond the 300 ms limit. The header
    // line never ends, so the request stays incomplete throughout.
    for (size_t i = 0; i < 400 && !stop.load(); i++) {
      const char c = i < head.size() ? head[i] : 'a';
      // A failed write means the server has hung up, which ends the thread early.
      if (!base::WriteAll(**conn, base::ByteView(reinterpret_cast<const uint8_t*>(&c), 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Returns when the server closes. The result must be empty, as a client cut off for slow headers
  // gets no reply.
  auto rest = base::ReadAllLimited(**conn, 1024);
  // Stop and join come before the assertions: returning from the test with a joinable std::thread
  // would terminate the process.
  stop.store(true);
  trickle.join();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  // Sending everything would take at least 8 seconds, so an end within 6 shows that the server did
  // the cutting.
  EXPECT_LT(base::MonoClock::now() - started, std::chrono::seconds(6)) << "cut before 400 bytes";
}

TEST_F(ServerTest, StalledReaderLosesItsSlot) {
  // Far more than socket buffers hold, so the reply cannot be written out unless the client reads.
  const std::string big(43u * 1024 * 1024, 'x');
  hooks.execute = [&](const base::Context&, const Request&, const Device&) {
    return Outcome{base::JsonValue::String(big), std::nullopt};
  };
  auto s = Start({.write_stall = std::chrono::milliseconds(300), .slots = 1});
  ASSERT_TRUE(s);
  auto stalled = base::DialUnix(Limited(), sock);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(base::WriteAll(**stalled, base::AsBytes(aicli::PostBytes(
                                            Body(R"({"operation":"inspect","instance":"dev-1"})")))));
  // Never read: once the write stalls past its limit, the slot comes back.
  EXPECT_TRUE(quarrix::testing::Eventually([&] { return DevicesStatus() == 200; }));
}

TEST_F(ServerTest, ClientHangUpEndsTheCall) {
  std::promise<void> started;
  std::promise<bool> ended;
  hooks.execute = [&](const base::Context& ctx, const Request&, const Device&) {
    started.set_value();
    ctx.Wait();
    // Tells a cancellation from a deadline, since either would have ended the wait.
    ended.set_value(base::Is(*ctx.Err(), base::ErrCanceled));
    return Outcome{};
  };
  auto s = Start();
  ASSERT_TRUE(s);
  auto conn = base::DialUnix(Limited(), sock);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(base::WriteAll(**conn, base::AsBytes(aicli::PostBytes(
                                         Body(R"({"operation":"inspect","instance":"dev-1"})")))));
  // Hanging up only after the executor has started makes sure that a running call is ended, not
  // one still being read.
  started.get_future().wait();
  base::IgnoreError((*conn)->Close());
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "canceled, not timed out";
}

// A client that sends its request and then closes its sending side still
// wants the reply: an approved change runs whole and answers. Closing the
// rest of the connection afterwards still ends the call.
TEST_F(ServerTest, HalfCloseKeepsTheCall) {
  struct Case {
    const char* name;
    bool close_after;  // the client then closes whole
  };
  const Case cases[] = {{"half-close", false}, {"half-close, then close", true}};
  for (const Case& c : cases) {
    Request exec = testing::Op("exec");
    // Asks the manager directly, without the socket. This first call only yields an approval to
    // decide; the request sent later carries its ID and so may run.
    Response asked = m->Call(Limited(), grant.Code, exec);
    ASSERT_TRUE(asked.Approval) << c.name;
    ASSERT_TRUE(m->Decide(asked.Approval->ID, true)) << c.name;
    exec.ApprovalID = asked.Approval->ID;

    // A new latch for each case, because an opened one never closes again.
    latch = std::make_unique<Latch>();
    std::promise<bool> canceled;
    hooks.execute = [&](const base::Context& ctx, const Request&, const Device&) {
      auto wake = ctx.AfterFunc([&] { latch->Poke(); });
      Outcome o = latch->Wait(ctx);
      // Recorded as the executor leaves, so it tells whether the call's context had ended by then.
      canceled.set_value(ctx.Done());
      return o;
    };
    // One I/O thread: an answer on another connection shows that the end
    // of file of the first was seen before it. Declared last, so its
    // workers are gone before what the executor touches.
    auto s = Start({.io_threads = 1});
    ASSERT_TRUE(s);
    auto conn = base::DialUnix(Limited(), sock);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        base::WriteAll(**conn, base::AsBytes(aicli::PostBytes(Body(base::ToJSON(exec)), true))));
    // The call must be running before the client closes its sending side; otherwise the test would
    // not show a running call surviving it.
    latch->WaitFor(1);
    ASSERT_TRUE(base::CloseWrite(**conn)) << c.name;
    // Answered while the latch is still shut, as a devices call does not go through the executor.
    ASSERT_EQ(DevicesStatus(), 200) << c.name;
    auto ended = canceled.get_future();
    if (c.close_after) {
      base::IgnoreError((*conn)->Close());
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
      EXPECT_TRUE(ended.get()) << c.name << ": canceled by the hang-up";
      continue;
    }
    // Opened only after the end of file was seen, so "done" proves that the half-close did not
    // cancel the call.
    latch->Open();
    EXPECT_FALSE(ended.get()) << c.name;
    auto all = base::ReadAllLimited(**conn, 1 << 20);
    ASSERT_TRUE(all) << c.name;
    const std::string reply(base::AsString(*all));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // A client that has closed its sending side can send no further request, so the connection is
    // not kept.
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("ok":true,"operation":"exec")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("result":"done")"), std::string::npos) << reply;
  }
}

TEST_F(ServerTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // empty: starts
  };
  const Case cases[] = {
      {"linked folder",
       [&] {
         fs::create_directory(dir.Join("real"), ec_);
         // The target is private in itself, so the refusal comes from the link and not from the
         // mode.
         fs::permissions(dir.Join("real"), fs::perms::owner_all);
         fs::create_directory_symlink(dir.Join("real"), folder);
       },
       "AI authorization directory is not private"},
      {"open folder", [&] { fs::create_directory(folder); fs::permissions(folder, fs::perms::all); },
       "AI authorization directory is not private"},
      {"linked socket",
       [&] {
         ASSERT_TRUE(privateDir(folder));
         // The socket behind the link has an acceptable mode, which leaves the link as the only
         // reason to refuse.
         StaleSocket(dir.Join("other.sock"), 0600);
         fs::create_symlink(dir.Join("other.sock"), sock);
       },
       "unsafe existing AI socket"},
      {"0666 socket", [&] { ASSERT_TRUE(privateDir(folder)); StaleSocket(sock, 0666); },
       "unsafe existing AI socket"},
      {"linked endpoint file",
       [&] {
         ASSERT_TRUE(privateDir(folder));
         ASSERT_TRUE(writePrivateBytes(dir.Join("elsewhere.json"), "{}"));
         fs::create_symlink(dir.Join("elsewhere.json"), endpoint);
       },
       "unsafe AI authorization destination"},
      {"stale socket and endpoint",
       [&] {
         ASSERT_TRUE(privateDir(folder));
         // Both leftovers have the right type and mode and nobody answers on the socket, so a
         // start may replace them.
         StaleSocket(sock, 0600);
         ASSERT_TRUE(writePrivate(endpoint, Endpoint{"unix", sock}));
       },
       ""},
      {"endpoint naming loopback TCP nobody answers",
       [&] {
         // The folder was removed before this, so writePrivate makes it as well. An endpoint of
         // another kind that nobody answers does not count as a running service.
         ASSERT_TRUE(writePrivate(endpoint, Endpoint{"tcp", "127.0.0.1:1"}));
       },
       ""},
  };
  for (const Case& c : cases) {
    // Each case begins with nothing in place. Where the folder is a link, remove_all deletes only
    // the link, so its target is removed separately.
    fs::remove_all(folder);
    fs::remove_all(dir.Join("real"));
    fs::remove(dir.Join("other.sock"));
    fs::remove(dir.Join("elsewhere.json"));
    c.prepare();
    auto s = Start();
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ(DevicesStatus(), 200) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(ServerTest, LongSocketPathLeavesOnlyTheFolder) {
  // Grows by one component at a time to at least 100 bytes, so the path of a socket inside it is
  // over the bound.
  std::string deep = dir.Path();
  while (deep.size() < 100) deep = base::JoinPath(deep, "abcdefghij");
  const std::string ep = base::JoinPath(deep, "endpoint.json");
  auto s = StartServer(base::Context::Background(), ep, *m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "AI authorization needs an absolute private socket path shorter than 100 bytes; "
            "choose a shorter state directory");
  EXPECT_TRUE(fs::is_directory(deep));
  // The folder was made before the path was refused, but no file was put in it.
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST_F(ServerTest, OneServerPerFolder) {
  auto first = Start();
  ASSERT_TRUE(first);
  // Refused while the first is alive, and the failed start must leave the first one's files alone.
  auto second = Start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Sorvenet AI authorization service is running");
  EXPECT_EQ(DevicesStatus(), 200) << "the first keeps serving";
  ASSERT_TRUE((*first)->Close());

  // A file that no longer reads cleanly is not this server's: left alone.
  auto third = Start();
  ASSERT_TRUE(third);
  // Swaps the endpoint's contents under the running server. Close then succeeds but leaves the
  // socket too, not only the changed file.
  ASSERT_TRUE(base::WriteFileAtomic(endpoint, base::AsBytes(std::string_view("{}"))));
  ASSERT_TRUE((*third)->Close());
  EXPECT_TRUE(Exists(endpoint));
  EXPECT_TRUE(Exists(sock));
}

TEST_F(ServerTest, TwoStartingTogether) {
  Hooks other_hooks;
  // A second manager with its own grants file. The fixture's code is known only to m, so a reply
  // reveals which manager is serving.
  auto other = testing::NewTestManager(dir.Join("grants2.json"), clock, other_hooks);
  for (int trial = 0; trial < 20; trial++) {
    std::promise<void> go;
    // Both threads wait on one shared future, so that their starts overlap as closely as possible.
    auto ready = go.get_future().share();
    auto start = [&](Manager& mgr) {
      ready.wait();
      return StartServer(base::Context::Background(), endpoint, mgr);
    };
    auto a = std::async(std::launch::async, start, std::ref(*m));
    auto b = std::async(std::launch::async, start, std::ref(*other));
    go.set_value();
    auto ra = a.get();
    auto rb = b.get();
    // Exactly one must win: two winners and two losers both fail here.
    ASSERT_NE(bool(ra), bool(rb)) << "trial " << trial;
    auto& loser = ra ? rb : ra;
    EXPECT_EQ(loser.error().Message(), "another Sorvenet AI authorization service is running");
    // The endpoint names the winner, and the loser removed nothing.
    auto r = Post(R"({"operation":"devices"})");
    ASSERT_TRUE(r);
    // "ok":true can only come from m, so it must appear exactly when the start with m won.
    const bool served_by_m = r->body.find(R"("ok":true)") != std::string::npos;
    EXPECT_EQ(served_by_m, bool(ra)) << "trial " << trial;
    // Removes the winner's files, so that the next trial starts level.
    ASSERT_TRUE((ra ? *ra : *rb)->Close());
    ASSERT_FALSE(Exists(sock));
  }
}

TEST_F(ServerTest, KilledServerIsReplaced) {
  int ready[2];
  // The child reports through this pipe once its start has succeeded or failed, so the parent does
  // not kill it too early.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Started after the fork, because threads of the parent would not exist in the child.
    auto s = StartServer(base::Context::Background(), endpoint, *m);
    const char ok = s ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // The child never returns into the test framework, and its server is never destroyed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies early gives a read of 0 here
  // instead of a hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  // SIGKILL cannot be caught, so no cleanup runs and the files stay behind.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure that it is gone and its descriptors are closed before the new
  // start.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(Exists(sock)) << "a killed server leaves its files";
  auto s = Start();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(DevicesStatus(), 200);
}

TEST_F(ServerTest, OtherUsersAreRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  // As nobody, once through the private folder and once with it opened up.
  // The child of a threaded process may only make async-signal-safe calls
  // (another thread may have held the allocator's lock at the fork): the
  // request is made before.
  const std::string req = aicli::PostBytes(R"({"code":"","request":{"operation":"devices"}})");
  // Returns the child's exit code: 2 when connect failed, 3 when the connection closed without a
  // reply, 4 when a reply came, 10 when the user could not be changed. The last happens unless the
  // test runs as root.
  auto attempt = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, since after setuid the process may no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::_exit(n <= 0 ? 3 : 4);  // 3: closed without a reply
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal is returned as a negative number, so it cannot pass for an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  };
  EXPECT_EQ(attempt(), 2) << "the folder keeps others out";
  // Connecting needs search permission on both folders and write permission on the socket, so all
  // three are opened to leave only the server's own check.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(attempt(), 3) << "the peer check closes without a reply";
  EXPECT_EQ(DevicesStatus(), 200) << "the owner is still served";
}

TEST_F(ServerTest, DrainAnswersRunningCallsFirst) {
  Block();
  auto s = Start();
  ASSERT_TRUE(s);
  auto running = std::async(std::launch::async,
                            [&] { return Post(R"({"operation":"inspect","instance":"dev-1"})"); });
  latch->WaitFor(1);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Ended before Drain is called, so the drain has to give up while the call is still running.
  cancel();
  auto early = (*s)->Drain(ended);
  ASSERT_FALSE(early) << "a drain whose context ended first reports it";
  // A drain that gave up has not closed the server: the files remain, the call goes on, and Drain
  // may be called again.
  EXPECT_TRUE(Exists(sock));
  auto drained = std::async(std::launch::async, [&] { return (*s)->Drain(base::Context::Background()); });
  // Still waiting after 100 ms, because the latch holds the call.
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  latch->Open();
  auto r = running.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("result":"done")"), std::string::npos) << r->body;
  // A finished drain has also closed the server, so both files are gone.
  EXPECT_TRUE(drained.get());
  EXPECT_FALSE(Exists(sock));
  EXPECT_FALSE(Exists(endpoint));
}

TEST_F(ServerTest, CloseCancelsRunningCalls) {
  Block();
  auto s = Start();
  ASSERT_TRUE(s);
  auto running = std::async(std::launch::async,
                            [&] { return Post(R"({"operation":"inspect","instance":"dev-1"})"); });
  latch->WaitFor(1);
  // The latch is never opened before this, so only the end of the call's context can release the
  // executor.
  ASSERT_TRUE((*s)->Close());
  auto r = running.get();
  // The close may reach the client before or after a reply does, so a broken exchange, another
  // status and a canceled operation all count. A plain success does not.
  EXPECT_TRUE(!r || r->status != 200 || r->body.find("operation_canceled") != std::string::npos);
  EXPECT_FALSE(Exists(sock));
}

TEST_F(ServerTest, EndOfStartContextCloses) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = StartServer(ctx, endpoint, *m);
  ASSERT_TRUE(s);
  cancel();
  // Nobody calls Close here. The server reacts to the context by itself, so the result is polled
  // for.
  EXPECT_TRUE(quarrix::testing::Eventually([&] { return !Exists(sock) && !Exists(endpoint); }));
}

}  // namespace
}  // namespace quarrix::aiauth
