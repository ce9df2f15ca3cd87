/*
 * Drives Client over two pipes, with the test playing both the local program and the device, and
 * checks the Transfer that comes back. Client blocks until the forward is over, so it runs on
 * another thread while the test thread exchanges frames and bytes, then collects the result from
 * the future. The device's answer has to come before any payload, and an accepted forward goes on
 * until both sides end or its context, idle interval or byte limit stops it. Request validation
 * and the limit helpers are also called directly, without a pipe.
 */
#include "internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"
#include "internal/streamlife/idle.h"
#include "internal/tunnel/steps.h"

namespace quarrix::tunnel {
namespace {

using namespace std::chrono_literals;

// Shorter than kResponseTimeout (15 s), so under Bounded() the context's deadline comes before the
// response time-out.
constexpr auto kWait = 10s;

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> MakePipe() {
  auto p = base::Pipe();
  EXPECT_TRUE(p) << p.error().Message();
  return std::move(*p);
}

// Returns only once the other end has finished writing, so a caller must first make sure that end
// closes or half-closes.
std::string ReadToEnd(base::Conn& c) {
  auto all = base::ReadAllLimited(c, 1 << 20);
  EXPECT_TRUE(all) << all.error().Message();
  return all ? std::string(base::AsString(*all)) : std::string();
}

// The console's local client on one end of a pipe, the device's stream on
// one end of another; the forward runs between the other two ends.
struct Fixture {
  // Only the test's own ends get deadlines, so a stuck forward fails the test instead of hanging
  // it. Time limits on local and stream are left to Client, whose handling of them is under test.
  Fixture() {
    std::tie(app, local) = MakePipe();
    std::tie(device, stream) = MakePipe();
    EXPECT_TRUE(app->SetDeadline(base::MonoClock::now() + kWait));
    EXPECT_TRUE(device->SetDeadline(base::MonoClock::now() + kWait));
  }
  std::future<Transfer> Run(const base::Context& ctx, std::string target = "127.0.0.1:22") {
    // The context and target are copied into the task, but the pipes are reached through this. The
    // fixture must outlive the future; declaring the future after it is enough, because a future
    // from std::async waits for its task when destroyed.
    return std::async(std::launch::async, [this, ctx, target] {
      return Client(ctx, *local, *stream, "req-1", target);
    });
  }
  // The device reads the request and answers it.
  Request Answer(Response resp) {
    Request req;
    EXPECT_TRUE(protocol::Read(*device, req));
    EXPECT_TRUE(protocol::Write(*device, resp));
    return req;
  }
  std::unique_ptr<base::Conn> app, local, device, stream;
};

TEST(TunnelTest, RequestChecks) {
  struct Case {
    uint16_t version;
    std::string id;
    std::string target;
    uint32_t idle;
    bool ok;
  };
  // Exactly 128 characters, the longest ID accepted; the case that appends one more has 129 and
  // must fail.
  const std::string max_id(kMaxRequestID, 'r');
  const Case cases[] = {
      {1, "r", "127.0.0.1:22", 0, true},
      {1, max_id, "[::1]:5432", 0, true},
      {2, "r", "10.0.0.5:80", 1, true},
      {2, "r", "10.0.0.5:80", 7200, true},
      {1, "r", "localhost:22", 0, false},
      {1, "r", "127.0.0.1:022", 0, false},
      {1, "r", "127.0.0.1", 0, false},
      {1, "r", "::1:22", 0, false},
      {1, "r", "[0:0:0:0:0:0:0:1]:22", 0, false},
      {1, "r", "[::1]:022", 0, false},
      {1, "r", " 127.0.0.1:22", 0, false},
      {1, "", "127.0.0.1:22", 0, false},
      {1, max_id + "r", "127.0.0.1:22", 0, false},
      {1, "r", "127.0.0.1:22", 5, false},
      {2, "r", "127.0.0.1:22", 0, false},
      {2, "r", "127.0.0.1:22", 7201, false},
      {3, "r", "127.0.0.1:22", 0, false},
  };
  for (const Case& c : cases) {
    // Version and idle interval are checked as a pair: version 1 needs 0, version 2 needs 1 to
    // 7200. So {1, 5} and {2, 0} both fail although each number is valid elsewhere.
    auto st = validateRequest({c.version, c.id, c.target, c.idle});
    EXPECT_EQ(bool(st), c.ok) << c.version << " " << c.target << " " << c.idle;
    // A bad version, ID or interval gives the same message as a bad target.
    if (!st) {
      EXPECT_EQ(st.error().Message(), "TCP forward requires an exact canonical IP:port target");
    }
  }
}

// The idle interval of the context decides the version; what cannot be sent
// is refused before anything reaches the device.
TEST(TunnelTest, IdleIntervalSetsTheRequest) {
  struct Case {
    base::Duration idle;
    std::optional<Request> sent;  // nullopt: refused locally
  };
  // The interval is cut to whole seconds, so 1500ms goes out as 1. 500ms would become 0, and is
  // refused rather than sent as a version 1 request without an interval.
  const Case cases[] = {
      {base::Duration::zero(), Request{1, "req-1", "127.0.0.1:22", 0}},
      {90s, Request{2, "req-1", "127.0.0.1:22", 90}},
      {1500ms, Request{2, "req-1", "127.0.0.1:22", 1}},
      {500ms, std::nullopt},
      {7201s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle.count());
    Fixture f;
    base::Context ctx = Bounded();
    if (c.idle > base::Duration::zero()) ctx = streamlife::WithIdle(ctx, c.idle);
    auto run = f.Run(ctx);
    if (!c.sent) {
      Transfer t = run.get();
      ASSERT_FALSE(t.Status);
      EXPECT_EQ(t.Status.error().Message(),
                "TCP forward requires an exact canonical IP:port target");
      // Client leaves the stream open, so the test closes it to give the device an end to read up
      // to. Any request bytes sent earlier would show up in that read.
      ASSERT_TRUE(f.stream->Close());
      EXPECT_EQ(ReadToEnd(*f.device), "");
      continue;
    }
    // Refused, so no bridge runs after the request is seen.
    EXPECT_EQ(f.Answer({.Version = c.sent->Version, .OK = false, .Code = "no"}), *c.sent);
    EXPECT_EQ(run.get().Status.error().Message(), "TCP forward rejected: no");
  }
}

TEST(TunnelTest, AnswerMustMatchTheRequest) {
  struct Case {
    base::Duration idle;
    Response resp;
    std::string want;  // empty: accepted
  };
  // An accepted answer repeats the request's version and interval and has OK set with an empty
  // code. A device that answers a 90 s request with 60 s, or with version 1, is turned down even
  // though it said OK. The error quotes the device's code, so it ends after the colon when that is
  // empty.
  const Case cases[] = {
      {90s, {.Version = 1, .OK = true, .Code = ""}, "TCP forward rejected: "},
      {90s, {.Version = 2, .OK = true, .Code = "", .IdleSeconds = 60}, "TCP forward rejected: "},
      {0s,
       {.Version = 1, .OK = false, .Code = "target-refused"},
       "TCP forward rejected: target-refused"},
      {0s, {.Version = 2, .OK = true, .Code = "x"}, "TCP forward rejected: x"},
      {0s, {.Version = 1, .OK = true, .Code = "", .IdleSeconds = 5}, "TCP forward rejected: "},
      {90s, {.Version = 2, .OK = true, .Code = "", .IdleSeconds = 90}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    base::Context ctx = Bounded();
    if (c.idle > base::Duration::zero()) ctx = streamlife::WithIdle(ctx, c.idle);
    auto run = f.Run(ctx);
    f.Answer(c.resp);
    if (c.want.empty()) {
      // Both outer ends must close before the result is collected; otherwise the accepted forward
      // would keep running until the context's deadline.
      ASSERT_TRUE(f.app->Close());
      ASSERT_TRUE(f.device->Close());
      EXPECT_TRUE(run.get().Status);
    } else {
      Transfer t = run.get();
      ASSERT_FALSE(t.Status);
      EXPECT_EQ(t.Status.error().Message(), c.want);
    }
  }
}

// The local client sends its request and half-closes; the device answers
// only after seeing the end, and the answer still reaches the client, with
// and without an idle interval.
TEST(TunnelTest, HalfCloseCarriesTheLateAnswer) {
  struct Case {
    base::Duration idle;
    Response answer;
  };
  const Case cases[] = {
      {0s, {.Version = 1, .OK = true}},
      {30s, {.Version = 2, .OK = true, .IdleSeconds = 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.Version);
    Fixture f;
    base::Context ctx = Bounded();
    if (c.idle > base::Duration::zero()) ctx = streamlife::WithIdle(ctx, c.idle);
    auto run = f.Run(ctx);
    f.Answer(c.answer);
    ASSERT_TRUE(base::WriteAll(*f.app, base::AsBytes("request")));
    ASSERT_TRUE(dynamic_cast<base::HalfCloser&>(*f.app).CloseWrite());
    // This returns only if the client's half-close was passed on to the stream while the other
    // direction stayed open.
    EXPECT_EQ(ReadToEnd(*f.device), "request");
    ASSERT_TRUE(base::WriteAll(*f.device, base::AsBytes("the answer")));
    ASSERT_TRUE(f.device->Close());
    EXPECT_EQ(ReadToEnd(*f.app), "the answer");
    Transfer t = run.get();
    EXPECT_TRUE(t.Status) << t.Status.error().Message();
    // "request" is 7 bytes and "the answer" is 10; the framed request and response are not
    // counted.
    EXPECT_EQ(t.Sent, 7);
    EXPECT_EQ(t.Received, 10);
  }
}

TEST(TunnelTest, ByteLimitCoversBothDirections) {
  Fixture f;
  auto run = f.Run(WithByteLimit(Bounded(), 10));
  f.Answer({.Version = 1, .OK = true});
  ASSERT_TRUE(base::WriteAll(*f.device, base::AsBytes("abcd")));
  base::Bytes got(4);
  // Reading the 4 bytes here settles the download's share before the upload starts, leaving
  // exactly 6 of the 10 for the other direction.
  ASSERT_TRUE(base::ReadFull(*f.app, got));
  ASSERT_TRUE(base::WriteAll(*f.app, base::AsBytes("012345")));
  got.resize(6);
  ASSERT_TRUE(base::ReadFull(*f.device, got));
  // Exactly at the limit now: any further byte is refused.
  ASSERT_TRUE(base::WriteAll(*f.app, base::AsBytes("!")));
  Transfer t = run.get();
  ASSERT_FALSE(t.Status);
  EXPECT_TRUE(base::Is(t.Status.error(), ErrByteLimit));
  EXPECT_EQ(t.Status.error().Message(), "TCP forward exceeded session byte limit");
  // The refused "!" is not counted: 6 sent and 4 received make up the limit of 10.
  EXPECT_EQ(t.Sent, 6);
  EXPECT_EQ(t.Received, 4);
}

TEST(TunnelTest, ByteLimitOnlyLowers) {
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(ByteLimit(bg), kByteLimit);
  EXPECT_EQ(ByteLimit(WithByteLimit(bg, 5)), 5);
  EXPECT_EQ(ByteLimit(WithByteLimit(bg, kByteLimit * 2)), kByteLimit);
}

TEST(TunnelTest, EndedContextEndsBothCopies) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(Bounded());
  auto run = f.Run(ctx);
  f.Answer({.Version = 1, .OK = true});
  ASSERT_TRUE(base::WriteAll(*f.app, base::AsBytes("abc")));
  base::Bytes got(3);
  // Waiting for the bytes to arrive before cancelling makes sure they were forwarded, so the count
  // of 3 does not depend on timing.
  ASSERT_TRUE(base::ReadFull(*f.device, got));
  cancel();
  Transfer t = run.get();
  ASSERT_FALSE(t.Status);
  // Cancelling is reported as an exceeded deadline, the same error as a time-out.
  EXPECT_TRUE(base::Is(t.Status.error(), base::ErrDeadlineExceeded)) << t.Status.error().Message();
  EXPECT_EQ(t.Sent, 3);
  EXPECT_EQ(t.Received, 0);
}

TEST(TunnelTest, SilentForwardEndsWithIdleTimeout) {
  Fixture f;
  // One second is the smallest interval a request can carry, and it runs out well before the
  // context's 10 s.
  auto run = f.Run(streamlife::WithIdle(Bounded(), 1s));
  f.Answer({.Version = 2, .OK = true, .IdleSeconds = 1});
  Transfer t = run.get();
  ASSERT_FALSE(t.Status);
  EXPECT_TRUE(base::Is(t.Status.error(), streamlife::ErrIdleTimeout)) << t.Status.error().Message();
}

// A device that never answers: the context's deadline ends the wait, and
// without one the wait ends after the response time-out.
TEST(TunnelTest, UnansweredRequestIsBounded) {
  {
    Fixture f;
    const base::MonoTime start = base::MonoClock::now();
    auto ctx = base::WithTimeout(base::Context::Background(), 300ms).first;
    Transfer t = f.Run(ctx).get();
    ASSERT_FALSE(t.Status);
    EXPECT_TRUE(base::Is(t.Status.error(), base::ErrDeadlineExceeded))
        << t.Status.error().Message();
    // Ending before 15 s shows that the context's 300ms deadline was used and not the response
    // time-out.
    EXPECT_LT(base::MonoClock::now() - start, kResponseTimeout);
  }
  {
    Fixture f;
    const base::MonoTime start = base::MonoClock::now();
    // With no deadline in the context, this part takes at least 15 s of real time.
    Transfer t = f.Run(base::Context::Background()).get();
    ASSERT_FALSE(t.Status);
    EXPECT_TRUE(base::Is(t.Status.error(), base::ErrDeadlineExceeded))
        << t.Status.error().Message();
    EXPECT_GE(base::MonoClock::now() - start, kResponseTimeout);
  }
}

}  // namespace
}  // namespace quarrix::tunnel
