/*
 * Drives contexts through cancels, deadlines, value links and detaching, and checks the errors,
 * causes, values and callbacks that result. A table of lambdas covers the end states on one
 * thread; later tests add the timer thread, racing cancels and AfterFunc handles. Handles stay in
 * named variables or vectors where a callback is expected, since dropping one stops it. Timeouts
 * of an hour or more stand for deadlines that cannot pass during a run, and kBound caps several of
 * the waits on other threads.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quarrix::base {
namespace ctxdetail {
// context.h does not declare this, so name, namespace and parameters must match the definition or
// the test fails to link.
size_t PendingTimers();  // context.cpp
}  // namespace ctxdetail
namespace {

using namespace std::chrono_literals;

// Far beyond anything a healthy run needs; only bounds a broken one.
constexpr auto kBound = 10s;

// Constant-initialized, so it does not depend on the order of static constructors. Its text
// differs from both built-in end errors, which lets a test tell a passed cause from a default one.
constinit const Error kBoom{Sentinel{}, "boom"};

// Gives the running state a text of its own, so comparisons need no check before dereferencing and
// a failure prints readably.
std::string Text(const std::optional<Error>& e) { return e ? e->Message() : "<running>"; }

// The loop that runs the table owns keep, so a cancel function stored there outlives the lambda
// and is still held while the returned context is inspected.
struct EndCase {
  const char* name;
  // Builds a context, ends something, returns the context to inspect.
  std::function<Context(std::vector<CancelFunc>& keep)> run;
  std::string err;    // "" = still running
  std::string cause;  // ignored when running
};

TEST(Context, EndsAndCausesPropagate) {
  const EndCase cases[] = {
      {"plain cancel",
       [](auto& keep) {
         auto [c, cancel] = WithCancel(Context::Background());
         cancel();
         return c;
       },
       "context canceled", "context canceled"},
      {"cancel with cause",
       [](auto& keep) {
         auto [c, cancel] = WithCancel(Context::Background());
         cancel(kBoom);
         return c;
       },
       "context canceled", "boom"},
      {"first cancel wins",
       [](auto& keep) {
         auto [c, cancel] = WithCancel(Context::Background());
         cancel(kBoom);
         // Err() reads the same whichever call wins; the cause alone would change to "later" if a
         // second cancel overwrote the first.
         cancel(Error("later"));
         cancel();
         return c;
       },
       "context canceled", "boom"},
      {"child takes the parent's cause through a value link",
       [](auto& keep) {
         auto [p, cancel] = WithCancel(Context::Background());
         // The key is a temporary, so its address cannot be used for a later lookup; the case
         // needs just the extra link between p and the child.
         auto [c, child_cancel] = WithCancel(p.WithValue(ContextKey<int>{}, 1));
         keep.push_back(child_cancel);
         cancel(kBoom);
         return c;
       },
       "context canceled", "boom"},
      {"ending a child leaves the parent running",
       [](auto& keep) {
         auto [p, cancel] = WithCancel(Context::Background());
         keep.push_back(cancel);
         auto [c, child_cancel] = WithCancel(p);
         child_cancel();
         return p;
       },
       "", ""},
      {"child of an ended parent ends at once",
       [](auto& keep) {
         auto [p, cancel] = WithCancel(Context::Background());
         cancel(kBoom);
         // The child's own hour cannot run out here, so the end and the cause "boom" must come
         // from p.
         auto [c, child_cancel] = WithTimeout(p, 1h);
         keep.push_back(child_cancel);
         return c;
       },
       "context canceled", "boom"},
      {"deadline in the past",
       [](auto& keep) {
         auto [c, cancel] = WithDeadline(Context::Background(), MonoClock::now() - 1s);
         keep.push_back(cancel);
         return c;
       },
       "context deadline exceeded", "context deadline exceeded"},
      {"child of an expired parent",
       [](auto& keep) {
         auto [p, cancel] = WithTimeout(Context::Background(), -1s);
         keep.push_back(cancel);
         auto [c, child_cancel] = WithCancel(p);
         keep.push_back(child_cancel);
         return c;
       },
       "context deadline exceeded", "context deadline exceeded"},
      {"cancel after expiry keeps the deadline",
       [](auto& keep) {
         auto [c, cancel] = WithTimeout(Context::Background(), 0s);
         // With a zero timeout the deadline has been reached by the time this runs, so expiry
         // counts as the first end and "boom" is ignored.
         cancel(kBoom);
         return c;
       },
       "context deadline exceeded", "context deadline exceeded"},
      {"without cancel survives its parent",
       [](auto& keep) {
         auto [p, cancel] = WithTimeout(Context::Background(), 1h);
         auto c = WithoutCancel(p);
         cancel();
         return c;
       },
       "", ""},
      {"background never ends", [](auto& keep) { return Context::Background(); }, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<CancelFunc> keep;
    Context c = tc.run(keep);
    if (tc.err.empty()) {
      EXPECT_FALSE(c.Done());
      EXPECT_FALSE(c.Cause());
      EXPECT_FALSE(c.WaitFor(0ms));
      // The checks below dereference Err(), which is empty for a running context.
      continue;
    }
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(Text(c.Err()), tc.err);
    EXPECT_EQ(Text(c.Cause()), tc.cause);
    // A zero timeout makes this a poll: an end that has already happened takes precedence over the
    // timeout.
    EXPECT_TRUE(c.WaitFor(0ms));
    // The error keeps the sentinel's identity, not just its text.
    EXPECT_TRUE(Is(*c.Err(), tc.err == "context canceled" ? ErrCanceled : ErrContextDeadline));
  }
}

// The chain asks for 2h, 1h, 3h and then nothing. The running minimum is 2h for a, 1h for b, still
// 1h for c, and d inherits 1h through a value link.
TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  const MonoTime now = MonoClock::now();
  const MonoTime t1 = now + 1h, t2 = now + 2h;
  auto [a, ca] = WithDeadline(Context::Background(), t2);
  auto [b, cb] = WithDeadline(a, t1);        // earlier: its own
  auto [c, cc] = WithDeadline(b, now + 3h);  // later: the parent's
  auto [d, cd] = WithCancel(c.WithValue(ContextKey<int>{}, 0));
  EXPECT_FALSE(Context::Background().Deadline());
  EXPECT_EQ(a.Deadline(), t2);
  EXPECT_EQ(b.Deadline(), t1);
  EXPECT_EQ(c.Deadline(), t1);
  EXPECT_EQ(d.Deadline(), t1);
  EXPECT_FALSE(WithoutCancel(d).Deadline());
}

TEST(Context, PassedDeadlineIsReportedWithoutWaitingForTheTimer) {
  // Any caller that has seen the clock pass the deadline must see the end too.
  for (int i = 0; i < 200; i++) {
    // So short a timeout lets the clock pass the deadline close to when the timer thread wakes;
    // repeating it 200 times gives that race many chances to show.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(50));
    // Spins instead of sleeping, so that Err() is asked as soon as the deadline passes, possibly
    // before the timer has fired.
    while (MonoClock::now() < *ctx.Deadline()) {
    }
    auto err = ctx.Err();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, ErrContextDeadline));
  }
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  const auto timeout = 50ms;
  // Taken before the context exists, so the deadline is no earlier than start + 50ms and the lower
  // bound below holds.
  const MonoTime start = MonoClock::now();
  auto [parent, pc] = WithTimeout(Context::Background(), timeout);
  auto [child, cc] = WithCancel(parent);
  std::promise<MonoTime> fired;
  // Registered on the child, which has no timer of its own: the parent's expiry has to reach it.
  // Being declared after fired, h is destroyed first, so a late callback cannot touch a dead
  // promise if the wait fails.
  auto h = child.AfterFunc([&] { fired.set_value(MonoClock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_GE(f.get() - start, timeout);
  EXPECT_EQ(Text(child.Cause()), "context deadline exceeded");
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::jthread t([cancel] { cancel(kBoom); });
  // The cancel may land before or during this wait; both orders must give true.
  EXPECT_TRUE(c.WaitFor(kBound));
  c.Wait();
  EXPECT_EQ(Text(c.Cause()), "boom");
}

TEST(Context, AfterFuncStop) {
  {
    SCOPED_TRACE("stop before the end: never runs");
    auto [c, cancel] = WithCancel(Context::Background());
    int runs = 0;
    auto h = c.AfterFunc([&] { ++runs; });
    EXPECT_TRUE(h.Stop());
    // The first Stop() already unregistered the callback, so there is nothing left to prevent.
    EXPECT_FALSE(h.Stop());
    cancel();
    EXPECT_EQ(runs, 0);
  }
  {
    SCOPED_TRACE("runs once at the end; stop afterwards reports false");
    auto [c, cancel] = WithCancel(Context::Background());
    int runs = 0;
    auto h = c.AfterFunc([&] { ++runs; });
    cancel();
    cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(h.Stop());
  }
  {
    SCOPED_TRACE("on an ended context runs at once");
    auto [c, cancel] = WithCancel(Context::Background());
    cancel();
    int runs = 0;
    auto h = c.AfterFunc([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(h.Stop());
  }
  {
    SCOPED_TRACE("dropping or replacing the handle stops it");
    auto [c, cancel] = WithCancel(Context::Background());
    int runs = 0;
    {
      auto h = c.AfterFunc([&] { ++runs; });
    }
    auto h = c.AfterFunc([&] { runs += 10; });
    // Move assignment stops the +10 callback. The weights 1, 10 and 100 make the sum show which
    // callbacks ran: 100 means just the last.
    h = c.AfterFunc([&] { runs += 100; });
    cancel();
    EXPECT_EQ(runs, 100);
  }
  {
    SCOPED_TRACE("a context that never ends");
    int runs = 0;
    auto h = Context::Background().AfterFunc([&] { ++runs; });
    EXPECT_TRUE(h.Stop());
    EXPECT_FALSE(h.Stop());
    EXPECT_EQ(runs, 0);
  }
}

// Stop must not return while fn still runs elsewhere: callers free what fn
// uses right after Stop.
TEST(Context, StopWaitsForARunningCallback) {
  auto [c, cancel] = WithCancel(Context::Background());
  // Stop() must be called after fn has started; earlier it would unregister fn and return true,
  // and the wait would go untested.
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  auto h = c.AfterFunc([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  // The callback runs on the cancelling thread, so cancelling here would spin forever on release.
  // Both threads are declared after the state they use and are joined before it is destroyed.
  std::jthread canceller([cancel] { cancel(); });
  entered.wait();
  std::jthread releaser([&] {
    // Stop below can only return after this store lets fn finish.
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  EXPECT_FALSE(h.Stop());
  // fn sets this as its last step, so true shows that Stop() waited for it.
  EXPECT_TRUE(finished.load());
}

TEST(Context, CallbacksMayUseTheirContext) {
  // Would deadlock if callbacks ran under a context's lock.
  auto [p, cancel_p] = WithCancel(Context::Background());
  auto [c, cancel_c] = WithCancel(p);
  std::vector<std::string> seen;
  Context::AfterFuncHandle inner;
  auto h = c.AfterFunc([&, c = c, cancel_p = cancel_p] {
    seen.push_back(Text(c.Err()));
    auto [gc, gcc] = WithCancel(c);
    seen.push_back(Text(gc.Err()));
    // c has already ended, so this runs at once on the same thread and "inner" becomes the third
    // entry of seen.
    inner = c.AfterFunc([&] { seen.push_back("inner"); });
    // The cancel travels down from p to c again while c's callback is running. c keeps its own
    // earlier cause, and p gets "boom".
    cancel_p(kBoom);  // the parent, from the child's callback
  });
  cancel_c();
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled", "context canceled", "inner"}));
  EXPECT_EQ(Text(p.Cause()), "boom");
  EXPECT_EQ(Text(c.Cause()), "context canceled");
}

TEST(Context, StopFromInsideItsOwnCallbackReturns) {
  auto [c, cancel] = WithCancel(Context::Background());
  Context::AfterFuncHandle h;
  // Starts true, so a false at the end shows both that the callback ran and that Stop() returned
  // false.
  bool stopped = true;
  // Stop() waits for a callback on another thread; waiting here for its own caller would hang. h
  // is assigned before cancel(), so the callback sees a filled handle.
  h = c.AfterFunc([&] { stopped = h.Stop(); });
  cancel();
  EXPECT_FALSE(stopped);
}

TEST(Context, ValuesReachChildren) {
  // Static objects give the keys distinct, stable addresses, and lookup goes by address.
  static const ContextKey<std::string> kName;
  static const ContextKey<std::string> kOther;
  static const ContextKey<int> kCount;
  auto base = Context::Background().WithValue(kName, std::string("outer")).WithValue(kCount, 7);
  auto [child, cancel] = WithTimeout(base, 1h);
  auto shadow = child.WithValue(kName, std::string("inner"));
  auto detached = WithoutCancel(shadow);

  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*shadow.Value(kName), "inner");
  EXPECT_EQ(*detached.Value(kName), "inner");
  EXPECT_EQ(*detached.Value(kCount), 7);
  EXPECT_EQ(child.Value(kOther), nullptr);  // same type, different key
  EXPECT_EQ(Context::Background().Value(kName), nullptr);
  EXPECT_EQ(*base.Value(kName), "outer");  // the parent is unchanged

  cancel();
  EXPECT_TRUE(shadow.Done());  // a value link shares its parent's end
  EXPECT_FALSE(detached.Done());
}

TEST(Context, EndedOrDroppedContextsReleaseTheirTimers) {
  // Compared with a baseline instead of zero, so timers left by other tests do not matter.
  const size_t before = ctxdetail::PendingTimers();
  auto [parent, pc] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = WithTimeout(parent, 1h);
    // 500 contexts are cancelled and 500 dropped. None can expire within the test, and parent
    // stays alive past the count, so each timer must go by cancel or by destruction.
    if (i % 2 == 0) cancel();  // the others are simply dropped
  }
  EXPECT_EQ(ctxdetail::PendingTimers(), before);
}

TEST(Context, ConcurrentCancelsAndChildren) {
  constexpr int kThreads = 8, kPerThread = 200;
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  // One vector per thread needs no lock. The handles must live until the final count, as
  // destroying one would stop a callback that has not run yet.
  std::vector<Context::AfterFuncHandle> handles[kThreads];
  std::vector<CancelFunc> cancels[kThreads];
  {
    // The latch outlives the threads: they may still be leaving its wait.
    std::latch go(kThreads + 1);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          // Mixes the ways to end: i = 0 has a zero timeout and a cancel, i = 3 a timeout alone, i
          // = 2 a cancel alone, and i = 1 depends on the root.
          auto [c, cancel] =
              i % 3 == 0 ? WithTimeout(root, std::chrono::microseconds(i)) : WithCancel(root);
          handles[t].push_back(c.AfterFunc([&] { fired.fetch_add(1); }));
          if (i % 2 == 0) cancel(kBoom);
          cancels[t].push_back(cancel);
        }
      });
    }
    go.arrive_and_wait();
    // Races with the loops above. Contexts made after this end at once, so their callbacks run
    // inside AfterFunc.
    cancel_root();
  }
  // Every callback runs exactly once, whichever end reached it first. One
  // that the timer thread took may still be finishing there.
  const auto end = MonoClock::now() + kBound;
  while (fired.load() < kThreads * kPerThread && MonoClock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  // 8 * 200 = 1600; a lower count means a lost callback, a higher one a callback that ran twice.
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace quarrix::base
