#include "internal/streamlife/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarrix::streamlife {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr auto kWait = std::chrono::seconds(10);

TEST(IdleSettingTest, MinutesAndContext) {
  EXPECT_EQ(Duration(0), minutes(60));
  EXPECT_EQ(Duration(1), minutes(1));
  EXPECT_EQ(Duration(120), minutes(120));
  for (int ok : {0, 1, 120}) EXPECT_TRUE(Validate(ok)) << ok;
  for (int bad : {-1, 121}) {
    auto st = Validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(),
              "session idle timeout must be 1\xE2\x80\x93"
              "120 minutes (zero selects 60)");
  }

  const base::Context bg = base::Context::Background();
  EXPECT_EQ(Idle(bg), base::Duration::zero());
  EXPECT_EQ(Idle(WithIdle(bg, minutes(5))), minutes(5));
}

struct Pair {
  std::unique_ptr<base::Conn> near;  // watched
  std::unique_ptr<base::Conn> far;
};
Pair NewPair() {
  auto p = base::Pipe().value();
  base::IgnoreError(p.second->SetDeadline(base::MonoClock::now() + kWait));
  return {std::move(p.first), std::move(p.second)};
}

bool IsIdle(const base::Context& ctx) {
  auto cause = ctx.Cause();
  return cause && base::Is(*cause, ErrIdleTimeout);
}

// Traffic that keeps a stream alive, and traffic that does not.
TEST(WatchTest, TrafficKeepsTheStreamAlive) {
  struct Case {
    std::string name;
    // One step of traffic through the watched conn w, with the far end f.
    std::function<void(base::Conn& w, base::Conn& f)> step;
    bool keeps_alive;
  };
  const Case cases[] = {
      {"reads",
       [](base::Conn& w, base::Conn& f) {
         uint8_t b = 1;
         ASSERT_TRUE(base::WriteAll(f, base::ByteView(&b, 1)));
         ASSERT_TRUE(base::ReadFull(w, base::MutableByteView(&b, 1)));
       },
       true},
      {"writes",
       [](base::Conn& w, base::Conn& f) {
         uint8_t b = 1;
         ASSERT_TRUE(base::WriteAll(w, base::ByteView(&b, 1)));
         ASSERT_TRUE(base::ReadFull(f, base::MutableByteView(&b, 1)));
       },
       true},
      {"zero-byte reads", [](base::Conn& w, base::Conn&) { base::IgnoreError(w.Read({})); }, false},
  };
  const auto idle = milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewPair();
    Watched w = Watch(base::Context::Background(), *p.near, idle);
    // Traffic for three intervals, a step every tenth of one.
    for (int i = 0; i < 30 && !w.ctx.Done(); ++i) {
      c.step(*w.conn, *p.far);
      std::this_thread::sleep_for(idle / 10);
    }
    EXPECT_EQ(w.ctx.Done(), !c.keeps_alive);
    // Silence then ends it, with the idle cause.
    ASSERT_TRUE(w.ctx.WaitFor(kWait));
    EXPECT_TRUE(IsIdle(w.ctx));
    w.stop();
  }
}

TEST(WatchTest, ExpiryClosesAndReportsIdle) {
  Pair p = NewPair();
  Watched w = Watch(base::Context::Background(), *p.near, milliseconds(100));
  base::Result<size_t> read = 0;
  std::jthread reader([&] {
    uint8_t b;
    read = w.conn->Read(base::MutableByteView(&b, 1));
  });
  ASSERT_TRUE(w.ctx.WaitFor(kWait));
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), ErrIdleTimeout.Message());
  EXPECT_TRUE(IsIdle(w.ctx));
  // The far end sees the connection closed.
  uint8_t b;
  auto n = p.far->Read(base::MutableByteView(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  // So do later writes.
  auto wr = w.conn->Write(base::ByteView(&b, 1));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(base::Is(wr.error(), ErrIdleTimeout));
  w.stop();
}

TEST(WatchTest, EndsWithoutIdleCause) {
  struct Case {
    std::string name;
    // Ends the watch some other way; returns whether the context must end.
    std::function<bool(Watched&, base::CancelFunc&)> end;
  };
  const Case cases[] = {
      {"stop",
       [](Watched& w, base::CancelFunc&) {
         w.stop();
         return true;
       }},
      {"caller's context",
       [](Watched&, base::CancelFunc& cancel) {
         cancel();
         return true;
       }},
      // The worker notices at its next tick and leaves the context alone.
      {"closed by its user",
       [](Watched& w, base::CancelFunc&) {
         EXPECT_TRUE(w.conn->Close());
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewPair();
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    Watched w = Watch(parent, *p.near, milliseconds(100));
    const bool ends = c.end(w, cancel);
    // The far end sees the close in every case.
    uint8_t b;
    auto n = p.far->Read(base::MutableByteView(&b, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
    if (ends) {
      ASSERT_TRUE(w.ctx.WaitFor(kWait));
    } else {
      // Three intervals without the idle cancellation.
      EXPECT_FALSE(w.ctx.WaitFor(milliseconds(300)));
    }
    w.stop();
    auto cause = w.ctx.Cause();
    ASSERT_TRUE(cause);
    EXPECT_FALSE(base::Is(*cause, ErrIdleTimeout));
    EXPECT_TRUE(base::Is(*cause, base::ErrCanceled)) << cause->Message();
  }
}

}  // namespace
}  // namespace quarrix::streamlife
