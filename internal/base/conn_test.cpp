/*
 * Exercises stream connections, listeners, dialling, address parsing and DeadlineGuard against
 * real sockets and pipes, checking both the kind of an error and its exact text. The shared
 * ConnTest cases run once per transport on a fresh connected pair. Calls meant to block go through
 * Runner, which starts them on another thread and waits until that thread sleeps in ppoll; the
 * test then changes a deadline, closes or cancels, and collects the result from a future. A Runner
 * has to be declared after the objects its calls use, so that its destructor unblocks and joins
 * those calls while the objects still exist.
 */
#include "internal/base/conn.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <list>
#include <string>
#include <thread>

#include "internal/base/forwarding_conn.h"

namespace quarrix::base {
namespace {

using namespace std::chrono_literals;

// Caps both the search for a blocked thread and the wait for its result; a passing run does not
// depend on its length.
constexpr auto kConnBound = 10s;  // only bounds a broken run

using ConnPair = std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>;

// Turns success into "ok", so a single EXPECT_EQ on the text fails both for an unexpected success
// and for the wrong error wording.
std::string Msg(const Status& s) { return s ? "ok" : s.error().Message(); }
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Waits until thread `tid` sleeps in ppoll, so the test acts on a call that
// is really blocked. Returns early if `done` turns ready first, or at once
// where /proc cannot tell.
void WaitUntilPolling(const std::atomic<pid_t>& tid, const std::future<Status>& done) {
  const auto end = MonoClock::now() + kConnBound;
  // The first field of a thread's /proc syscall file is the number of the call it is blocked in.
  // The trailing space makes the prefix match cover the whole number: "271 " does not match a line
  // starting "2710 ".
  const std::string want = std::to_string(SYS_ppoll) + " ";
  while (MonoClock::now() < end) {
    if (done.wait_for(0s) == std::future_status::ready) return;
    // Zero means the new thread has not stored its id yet, so there is no /proc entry to look up.
    if (pid_t t = tid.load(); t != 0) {
      std::ifstream f("/proc/self/task/" + std::to_string(t) + "/syscall");
      std::string line;
      // Without a readable file the wait gives up, and the caller goes on with no promise that the
      // call is blocked yet.
      if (!f || !std::getline(f, line)) return;
      if (line.rfind(want, 0) == 0) return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Runs blocking calls on other threads. On destruction it first runs
// `release` (closing what the calls use), so a failed assertion cannot leave
// the test waiting for ever on a call that never returns.
class Runner {
 public:
  // release runs on every destruction, also after a test has closed or cancelled things itself, so
  // it must tolerate being a repeat.
  explicit Runner(std::function<void()> release) : release_(std::move(release)) {}
  ~Runner() {
    // The order matters: a future from std::async waits in its destructor for the task to finish,
    // so clearing the list before the release would hang on a call that is still blocked.
    release_();
    futures_.clear();
  }
  // Starts op and returns once it is blocked (or finished).
  std::future<Status>& Start(std::function<Status()> op) {
    // Owned jointly with the new thread, because the wait below can give up before that thread has
    // stored its id.
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto& f = futures_.emplace_back(std::async(std::launch::async, [op = std::move(op), tid] {
      // The kernel's thread id, which names the directory under /proc/self/task; std::thread::id
      // would not do.
      tid->store(gettid());
      return op();
    }));
    WaitUntilPolling(*tid, f);
    return f;
  }
  static Status Get(std::future<Status>& f) {
    // On a timeout the future is left unconsumed in the list, so the destructor can still release
    // the call and join it. A result can be fetched only once.
    if (f.wait_for(kConnBound) != std::future_status::ready) return Error("still blocked");
    return f.get();
  }

 private:
  std::function<void()> release_;
  // A list, because Start hands out references into it: adding a second call must not move the
  // first one's future, as when two accepts wait at once.
  std::list<std::future<Status>> futures_;
};

// The count includes ".", ".." and the descriptor opendir itself uses, so it means something only
// when compared with another call's count.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// Port 0 lets the kernel pick a free port, which LocalAddr then reports. The dialling end comes
// first in the pair, the accepted end second. The listener goes away on return, while the two
// connections live on.
Result<ConnPair> TCPPair(std::string_view listen_at) {
  auto l = TRY(ListenTCP(listen_at));
  // The kernel completes a loopback connect before Accept is called.
  auto client = TRY(DialTCP(Context::Background(), l->LocalAddr().address));
  auto server = TRY(l->Accept(Context::Background()));
  return ConnPair(std::move(client), std::move(server));
}

// A wrapper that changes nothing: every call, half-closing included, must
// reach the connection beneath.
class Passthrough final : public ForwardingConn {
 public:
  explicit Passthrough(std::unique_ptr<Conn> c) : ForwardingConn(std::move(c)) {}
};

// Any kind other than the two TCP ones starts from Pipe(); "pipe-forwarded" then wraps both ends,
// so the same tests also cover the forwarding layer.
Result<ConnPair> MakePair(std::string_view kind) {
  if (kind == "tcp4") return TCPPair("127.0.0.1:0");
  if (kind == "tcp6") return TCPPair("[::1]:0");
  auto p = TRY(Pipe());
  if (kind == "pipe-forwarded") {
    return ConnPair(std::make_unique<Passthrough>(std::move(p.first)),
                    std::make_unique<Passthrough>(std::move(p.second)));
  }
  return p;
}

// Makes a single Read of at most 256 bytes, so out holds whatever that call returned, not
// necessarily a whole message. On an error out keeps its old content.
Status ReadString(Conn& c, std::string& out) {
  char buf[256];
  auto n = c.Read(MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  if (!n) return n.error();
  out.assign(buf, *n);
  return Ok();
}

// Writes 1 MiB chunks until an error: blocks once the peer stops reading.
Status WriteUntilError(Conn& c) {
  // The loop stops at 1024 chunks, 1 GiB in total, so a transport that never blocks or fails ends
  // with an error of its own instead of running on.
  Bytes chunk(1 << 20, 'x');
  for (int i = 0; i < 1024; ++i) TRY(WriteAll(c, chunk));
  return Error("never blocked");
}

class ConnTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto p = MakePair(GetParam());
    // Only the IPv6 transport may be missing on a machine; for the others a failed setup is a test
    // failure.
    if (!p && std::string_view(GetParam()) == "tcp6") GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(p) << Msg(p);
    a_ = std::move(p->first);
    b_ = std::move(p->second);
  }
  Result<ConnPair> Fresh() { return MakePair(GetParam()); }

  std::unique_ptr<Conn> a_, b_;
  // Declared after a_ and b_, hence destroyed before them: the release closes both ends and the
  // blocked calls finish while the connections still exist. The null checks cover a skipped SetUp
  // and tests that reset the pair.
  Runner run_{[this] {
    if (a_) base::IgnoreError(a_->Close());
    if (b_) base::IgnoreError(b_->Close());
  }};
};

INSTANTIATE_TEST_SUITE_P(Transports, ConnTest,
                         ::testing::Values("tcp4", "tcp6", "pipe", "pipe-forwarded"),
                         [](const auto& p) {
                           std::string name(p.param);
                           // gtest allows only letters, digits and underscores here, so
                           // "pipe-forwarded" becomes "pipeforwarded".
                           std::erase(name, '-');
                           return name;
                         });

TEST_P(ConnTest, EchoesBothWaysAndBeyondTheSocketBuffers) {
  ASSERT_TRUE(WriteAll(*a_, AsBytes("hello")));
  std::string got;
  ASSERT_TRUE(ReadString(*b_, got));
  EXPECT_EQ(got, "hello");

  // More than the kernel buffers hold, so writes must wait for the reader.
  Bytes big(8 << 20);
  // i * 7 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern in each 64 KiB block
  // (byte 0 is 0, byte 65536 is 1), so a lost or swapped block shows up too.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 16));
  // Start returns once the writer is blocked, so reading begins with the buffers already full and
  // the writer has to be woken to finish.
  auto& sent = run_.Start([&] { return WriteAll(*b_, big); });
  Bytes back(big.size());
  ASSERT_TRUE(ReadFull(*a_, back));
  EXPECT_TRUE(Runner::Get(sent));
  EXPECT_TRUE(back == big);

  // An empty read or write is no error and moves nothing.
  EXPECT_EQ(a_->Read({}).value_or(99), 0u);
  // value_or(99) maps an error to a count that cannot pass for zero bytes.
  EXPECT_EQ(a_->Write({}).value_or(99), 0u);
}

// One way to interrupt a blocked call: act runs on the test's thread while the call waits on
// another, and want is the error the call must then return.
struct WakeCase {
  const char* name;
  bool write;  // blocks in Write (peer not reading) rather than Read
  std::function<void(Conn&)> act;
  const Error* want;
};

// A blocked call must notice a change made from another thread.
TEST_P(ConnTest, BlockedCallsWakeForDeadlinesAndClose) {
  const WakeCase cases[] = {
      {"read, deadline moved to the past", false,
       [](Conn& c) { base::IgnoreError(c.SetReadDeadline(MonoTime{})); }, &ErrDeadlineExceeded},
      {"read, deadline set soon", false,
       [](Conn& c) { base::IgnoreError(c.SetReadDeadline(MonoClock::now() + 20ms)); },
       &ErrDeadlineExceeded},
      {"read, close", false, [](Conn& c) { base::IgnoreError(c.Close()); }, &ErrClosed},
      {"write, deadline moved to the past", true,
       [](Conn& c) { base::IgnoreError(c.SetWriteDeadline(MonoTime{})); }, &ErrDeadlineExceeded},
      {"write, close", true, [](Conn& c) { base::IgnoreError(c.Close()); }, &ErrClosed},
  };
  a_.reset();
  b_.reset();
  // Taken after the fixture's own pair is gone and before any case opens one. Each case's pair is
  // destroyed at the end of its turn, so the final count must match exactly.
  const int fds_before = OpenFds();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = Fresh();
    ASSERT_TRUE(p) << Msg(p);
    Conn& a = *p->first;
    // Declared after p, so it closes both ends and joins the worker before the pair is destroyed.
    // In the close cases this is a second Close, whose error is ignored.
    Runner run([&] {
      base::IgnoreError(p->first->Close());
      base::IgnoreError(p->second->Close());
    });
    auto& f = run.Start([&]() -> Status {
      // Nobody reads from the second end, so the writes fill the buffers and then block.
      if (tc.write) return WriteUntilError(a);
      std::string s;
      return ReadString(a, s);
    });
    // Should the call not be blocked yet, the outcome is the same: it meets the new deadline or
    // the closed connection when it gets there.
    tc.act(a);
    Status st = Runner::Get(f);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *tc.want)) << st.error().Message();
  }
  // Descriptors closed late (after the woken call left) are still closed.
  EXPECT_EQ(OpenFds(), fds_before);
}

TEST_P(ConnTest, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
  ASSERT_TRUE(WriteAll(*b_, AsBytes("x")));
  // Set after the byte was sent, so a Read that tried the socket before checking its deadline
  // would wrongly succeed. SetDeadline covers both directions, hence the Write check below.
  ASSERT_TRUE(a_->SetDeadline(MonoClock::now() - 1ms));
  std::string s;
  Status rd = ReadString(*a_, s);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(Is(rd.error(), ErrDeadlineExceeded));
  auto wr = a_->Write(AsBytes("y"));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(Is(wr.error(), ErrDeadlineExceeded));
  // A TCP error names both endpoints, local first; a pipe has just its network name to show.
  if (std::string_view(GetParam()).starts_with("pipe")) {
    EXPECT_EQ(Msg(rd), "read pipe: i/o timeout");
  } else {
    EXPECT_EQ(Msg(rd), "read tcp " + a_->LocalAddr().address + "->" + a_->RemoteAddr().address +
                           ": i/o timeout");
  }

  // Clearing the deadline lets Read go on: the waiting byte is still there,
  // and the next Read blocks until more comes.
  ASSERT_TRUE(a_->SetDeadline(std::nullopt));
  ASSERT_TRUE(ReadString(*a_, s));
  EXPECT_EQ(s, "x");
  std::string got;
  auto& f = run_.Start([&] { return ReadString(*a_, got); });
  ASSERT_TRUE(WriteAll(*b_, AsBytes("z")));
  // got is filled by the worker; fetching the future's result first is what makes reading it on
  // this thread race-free.
  ASSERT_TRUE(Runner::Get(f));
  EXPECT_EQ(got, "z");
}

TEST_P(ConnTest, FutureDeadlineExpires) {
  const MonoTime start = MonoClock::now();
  ASSERT_TRUE(a_->SetReadDeadline(start + 30ms));
  std::string s;
  Status st = ReadString(*a_, s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // The deadline is counted from start, so only a wait that ended early can fail this. There is no
  // upper limit, which keeps slow machines from failing it.
  EXPECT_GE(MonoClock::now() - start, 30ms);
}

TEST_P(ConnTest, PeerCloseIsEOFAndOwnCloseIsClosed) {
  ASSERT_TRUE(WriteAll(*b_, AsBytes("last")));
  ASSERT_TRUE(b_->Close());
  std::string s;
  // Bytes sent before the close must still arrive; the end of the stream is reported only by the
  // read after them.
  ASSERT_TRUE(ReadString(*a_, s));
  EXPECT_EQ(s, "last");
  Status eof = ReadString(*a_, s);
  EXPECT_EQ(Msg(eof), "EOF");  // bare, as stream readers compare it

  // Writing to a closed peer fails (without SIGPIPE killing the test).
  Status wr = WriteUntilError(*a_);
  EXPECT_FALSE(wr);

  ASSERT_TRUE(a_->Close());
  Status rd = ReadString(*a_, s);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(Is(rd.error(), ErrClosed));
  // Closing twice, or setting a deadline after Close, is reported as ErrClosed rather than passing
  // silently.
  for (Status st : {a_->Close(), a_->SetDeadline(std::nullopt), b_->Close()}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrClosed)) << st.error().Message();
  }
}

TEST_P(ConnTest, CloseWriteEndsOneDirectionOnly) {
  // HalfCloser is a separate interface from Conn, so the cast also checks that the forwarding
  // wrapper offers it.
  auto* half = dynamic_cast<HalfCloser*>(a_.get());
  ASSERT_NE(half, nullptr);
  ASSERT_TRUE(WriteAll(*a_, AsBytes("bye")));
  ASSERT_TRUE(half->CloseWrite());
  // Reading everything can finish here because CloseWrite ended the stream from a_, although a_
  // itself stays open for the reply that follows.
  auto all = ReadAllLimited(*b_, 100);
  ASSERT_TRUE(all) << Msg(all);
  EXPECT_EQ(AsString(*all), "bye");
  ASSERT_TRUE(WriteAll(*b_, AsBytes("still here")));
  std::string s;
  ASSERT_TRUE(ReadString(*a_, s));
  EXPECT_EQ(s, "still here");
}

TEST(Conn, AddressesUseHostPortForm) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << Msg(l);
  auto la = (*l)->LocalAddr();
  EXPECT_EQ(la.network, "tcp");
  EXPECT_TRUE(la.address.starts_with("127.0.0.1:")) << la.address;
  auto c = DialTCP(Context::Background(), la.address);
  ASSERT_TRUE(c) << Msg(c);
  auto s = (*l)->Accept(Context::Background());
  ASSERT_TRUE(s) << Msg(s);
  EXPECT_EQ((*c)->RemoteAddr(), la);
  EXPECT_EQ((*s)->LocalAddr(), la);
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());

  // Checked only where the IPv6 loopback can be bound.
  if (auto l6 = ListenTCP("[::1]:0")) {
    EXPECT_TRUE((*l6)->LocalAddr().address.starts_with("[::1]:")) << (*l6)->LocalAddr().address;
  }
  auto p = Pipe();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first->LocalAddr(), (Addr{"pipe", "pipe"}));
}

TEST(Conn, DialFailures) {
  // A port that was just free: nothing listens there any more.
  std::string closed;
  {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    closed = (*l)->LocalAddr().address;
  }
  // Paired below with the same closed port as the first case: an ended context must be reported in
  // place of "connection refused".
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string address;
    Context ctx;
    std::string want;
  } cases[] = {
      {closed, Context::Background(), "dial tcp " + closed + ": connect: connection refused"},
      {closed, cancelled, "dial tcp " + closed + ": context canceled"},
      {"127.0.0.1", Context::Background(), "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", Context::Background(), "dial tcp: address 70000: invalid port"},
      {"127.0.0.1:no-such-service", Context::Background(),
       "dial tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& tc : cases) {
    auto c = DialTCP(tc.ctx, tc.address);
    EXPECT_EQ(Msg(c), tc.want);
  }
  // Checks that the added "dial tcp ..." text leaves the underlying error recognisable to Is.
  EXPECT_TRUE(Is(DialTCP(cancelled, closed).error(), ErrCanceled));
}

// A listener whose accept queue is full drops further SYNs, so a dial to it
// hangs in connect: the one way to hold a connect open on loopback.
class StuckListener {
 public:
  StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Binding to port 0 picks a free port, and getsockname writes it back into sa. If any step
    // fails, full_ stays false and the test using this is skipped.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the queue; the connect that does not complete at once shows it full.
    for (int i = 0; i < 8; ++i) {
      // A loopback connect with room in the queue completes almost at once, so 200 ms without an
      // answer is taken as a full queue. Even a backlog of 0 admits a connection on Linux, hence
      // several tries.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
      auto c = DialTCP(ctx, address_);
      if (!c) {
        // Only a timeout counts as full; any other dial error leaves full_ false.
        full_ = Is(c.error(), ErrContextDeadline);
        return;
      }
      fill_.push_back(std::move(*c));
    }
  }
  ~StuckListener() { close(fd_); }
  bool full() const { return full_; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  bool full_ = false;
  std::string address_;
  std::vector<std::unique_ptr<Conn>> fill_;
};

TEST(Conn, DialHonoursDeadlineAndCancelDuringConnect) {
  StuckListener stuck;
  if (!stuck.full()) GTEST_SKIP() << "could not fill the accept queue";

  const MonoTime start = MonoClock::now();
  auto [ctx, cancel_ctx] = WithTimeout(Context::Background(), 50ms);
  auto c = DialTCP(ctx, stuck.address());
  ASSERT_FALSE(c);
  EXPECT_GE(MonoClock::now() - start, 50ms);
  // The same error has to match both the context's own deadline error and the general one, so
  // callers may test for either.
  EXPECT_TRUE(Is(c.error(), ErrContextDeadline)) << c.error().Message();
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));
  EXPECT_EQ(Msg(c), "dial tcp " + stuck.address() + ": context deadline exceeded");

  auto [cctx, cancel] = WithCancel(Context::Background());
  // There is no connection to close here, so cancelling is what frees the dial. A repeated cancel
  // does nothing, as the first one fixes the context's error.
  Runner run([cancel] { cancel(); });
  auto& f = run.Start([&]() -> Status {
    auto d = DialTCP(cctx, stuck.address());
    if (d) return Ok();
    return d.error();
  });
  // A custom cause does not replace the context's error: Err() remains ErrCanceled and "user left"
  // is kept for Cause(). The dial must report the former.
  cancel(Error("user left"));
  Status st = Runner::Get(f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
}

TEST(Conn, AcceptEndsWithCloseOrItsContext) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << Msg(l);
  Listener& lis = **l;
  const std::string at = lis.LocalAddr().address;
  Runner run([&] { base::IgnoreError(lis.Close()); });
  // Builds an accept call bound to one context. The context is captured by value, so the call can
  // run on a Runner thread or, as in the timeout case, directly on this one.
  auto accept = [&lis](Context ctx) {
    return [&lis, ctx]() -> Status {
      auto c = lis.Accept(ctx);
      if (c) return Ok();
      return c.error();
    };
  };

  {
    // Cancelling one Accept must leave the listener open: the blocks after this one go on using
    // it.
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto& f = run.Start(accept(ctx));
    cancel();
    Status st = Runner::Get(f);
    EXPECT_EQ(Msg(st), "accept tcp " + at + ": context canceled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    Status st = accept(ctx)();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrContextDeadline));
  }
  {
    // Two waiters with their own contexts; Close wakes both.
    auto& f1 = run.Start(accept(Context::Background()));
    auto& f2 = run.Start(accept(Context::Background()));
    ASSERT_TRUE(lis.Close());
    for (auto* f : {&f1, &f2}) {
      Status st = Runner::Get(*f);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrClosed)) << st.error().Message();
    }
  }
  EXPECT_TRUE(Is(accept(Context::Background())().error(), ErrClosed));
  EXPECT_TRUE(Is(lis.Close().error(), ErrClosed));
  auto d = DialTCP(Context::Background(), at);
  EXPECT_FALSE(d) << "still listening after Close";
}

// The first listener stays alive through the second ListenTCP, which keeps the port taken.
TEST(Conn, ListenOnAPortInUse) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string at = (*l)->LocalAddr().address;
  EXPECT_EQ(Msg(ListenTCP(at)), "listen tcp " + at + ": bind: address already in use");
}

TEST(Conn, SplitAndJoinHostPort) {
  // A non-empty err means the split must fail with that text, and host and port are ignored. An
  // empty host or port is accepted, as in ":0" and "host:".
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:22", "::1", "22", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"example.com:https", "example.com", "https", ""},
      {":0", "", "0", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"", "", "", "address : missing port in address"},
      {"host", "", "", "address host: missing port in address"},
      {"::1:22", "", "", "address ::1:22: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]22", "", "", "address [::1]22: missing port in address"},
      {"[::1]:2:2", "", "", "address [::1]:2:2: too many colons in address"},
      {"[::1:22", "", "", "address [::1:22: missing ']' in address"},
      {"a[b]:1", "", "", "address a[b]:1: unexpected '[' in address"},
      {"ab]:1", "", "", "address ab]:1: unexpected ']' in address"},
      {"[a]b]:1", "", "", "address [a]b]:1: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = SplitHostPort(tc.in);
    if (!tc.err.empty()) {
      EXPECT_EQ(Msg(r), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(r->first, tc.host);
    EXPECT_EQ(r->second, tc.port);
    // Compares the parts, not the text: "[]:1" and ":1" both mean an empty host, so joining need
    // not give back the original spelling.
    EXPECT_EQ(SplitHostPort(JoinHostPort(r->first, r->second)).value(), *r);
  }
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("host", "80"), "host:80");
}

class DeadlineGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pipe();
    ASSERT_TRUE(p);
    a_ = std::move(p->first);
    b_ = std::move(p->second);
  }
  Status Read() {
    std::string s;
    return ReadString(*a_, s);
  }
  std::unique_ptr<Conn> a_, b_;
  // Closing a_ is enough, since only a_ has blocking reads. b_ stays open so that those reads wait
  // instead of meeting the end of the stream.
  Runner run_{[this] {
    if (a_) base::IgnoreError(a_->Close());
  }};
};

TEST_F(DeadlineGuardTest, AppliesTheEarlierDeadline) {
  const MonoTime start = MonoClock::now();
  using D = std::chrono::milliseconds;
  // The two turns swap which limit is the short one. A guard that took the later limit would leave
  // Read blocked for an hour.
  for (auto [ctx_timeout, extra] : {std::pair<D, D>(30ms, 1h), std::pair<D, D>(1h, 30ms)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), ctx_timeout);
    DeadlineGuard g(*a_, ctx, MonoClock::now() + extra);
    Status st = Read();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  }
  // Each turn has to last its own 30 ms, so both together take at least 60 ms.
  EXPECT_GE(MonoClock::now() - start, 60ms);
}

TEST_F(DeadlineGuardTest, CancelWakesABlockedCallAndTheGuardClearsAfter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    DeadlineGuard g(*a_, ctx);
    auto& f = run_.Start([this] { return Read(); });
    cancel();
    Status st = Runner::Get(f);
    ASSERT_FALSE(st);
    // A cancel reaches the blocked read as a passed deadline, not as a close, which is why the
    // connection can be used again below.
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  }
  // The guard is gone: no deadline is left behind.
  ASSERT_TRUE(WriteAll(*b_, AsBytes("x")));
  // A past deadline left behind would fail this read even with the byte already waiting.
  EXPECT_TRUE(Read());
  {
    DeadlineGuard g(*a_, ctx);  // already ended: fails at once
    // No data is waiting on a_ now, so a guard that missed the ended context would leave this read
    // blocked.
    EXPECT_FALSE(Read());
  }
}

}  // namespace
}  // namespace quarrix::base
