#include "internal/platform/windowshell/internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace quarrix::platform::windowshell {
namespace {

using namespace std::chrono_literals;

// Blocked calls hold their own workers; a quick call still runs.
TEST(WorkerPool, BlockedJobsDoNotStarveOthers) {
  WorkerPool pool(64);
  std::latch release(1);
  std::atomic<int> blocked{0};
  for (int i = 0; i < 40; i++) {
    pool.Submit([&] {
      blocked++;
      release.wait();
    });
  }
  std::promise<void> quick;
  pool.Submit([&] { quick.set_value(); });
  quick.get_future().wait();
  release.count_down();
  pool.Stop();
  EXPECT_EQ(blocked.load(), 40);
}

// Past the limit jobs queue rather than start threads, and run once a
// worker is free.
TEST(WorkerPool, QueuesBeyondTheLimit) {
  WorkerPool pool(2);
  std::latch release(1);
  std::promise<void> third;
  pool.Submit([&] { release.wait(); });
  pool.Submit([&] { release.wait(); });
  pool.Submit([&] { third.set_value(); });
  EXPECT_EQ(pool.Workers(), 2u);
  release.count_down();
  third.get_future().wait();
  pool.Stop();
}

// What waits for a worker is bounded: past it a job is refused at once,
// and room comes back as jobs start.
TEST(WorkerPool, RefusesPastTheWaitingLimit) {
  WorkerPool pool(2, 3);
  std::latch running(2), release(1), done(5);
  auto blocked = [&] {
    running.count_down();
    release.wait();
    done.count_down();
  };
  ASSERT_TRUE(pool.Submit(blocked));
  ASSERT_TRUE(pool.Submit(blocked));
  running.wait();  // both workers busy: what follows waits
  auto queued = [&] { done.count_down(); };
  for (int i = 0; i < 3; i++) EXPECT_TRUE(pool.Submit(queued)) << i;
  EXPECT_FALSE(pool.Submit(queued));
  EXPECT_EQ(pool.Workers(), 2u);
  release.count_down();
  done.wait();
  std::promise<void> later;
  EXPECT_TRUE(pool.Submit([&] { later.set_value(); }));
  later.get_future().wait();
  pool.Stop();
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(EventQueue, BatchesKeepOrderAndLimits) {
  EventQueue q(1u << 20, 5, 3);
  std::vector<std::string> want;
  for (int i = 0; i < 8; i++) {
    auto woke = q.Push("e", std::to_string(i));
    ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(*woke, i == 0) << i;  // one wake until the consumer runs
    want.push_back(std::to_string(i));
  }
  std::vector<std::string> got;
  std::vector<size_t> sizes;
  for (;;) {
    auto batch = q.Take();
    if (batch.empty()) break;
    EXPECT_TRUE(q.Take().empty());  // one batch in flight at a time
    sizes.push_back(batch.size());
    for (auto& e : batch) got.push_back(e.payload);
    q.Done();
  }
  EXPECT_EQ(got, want);
  // Two bytes an event against a batch of five bytes and three events.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2, 2}));
  EXPECT_EQ(q.Outstanding(), 0u);
}

// Several batches travel at once, in order, up to the limit; each one
// consumed frees its bytes and makes way for the next.
TEST(EventQueue, BatchesInFlightUpToTheLimit) {
  EventQueue q(1u << 20, 2, 1, /*in_flight=*/2);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(q.Push("e", std::to_string(i)).has_value());
  auto first = q.Take(), second = q.Take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].payload, "0");
  EXPECT_EQ(second[0].payload, "1");
  EXPECT_TRUE(q.Take().empty());  // two in flight already
  EXPECT_FALSE(q.Push("e", "4").value());  // no wake while the limit holds
  EXPECT_TRUE(q.Done());                   // room again: wake for the rest
  auto third = q.Take();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].payload, "2");
  EXPECT_TRUE(q.Take().empty());
  for (const char* want : {"3", "4"}) {
    EXPECT_TRUE(q.Done());
    auto next = q.Take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].payload, want);
  }
  EXPECT_FALSE(q.Done());  // nothing left to wake for
  EXPECT_FALSE(q.Done());
  EXPECT_EQ(q.Outstanding(), 0u);
}

// Only shell output waits for room; other events pass however far behind
// the page is, and a closed queue releases the waiter.
TEST(EventQueue, OnlyShellOutputWaitsForRoom) {
  EventQueue q(16, 1 << 20, 100);
  ASSERT_TRUE(q.Push("shell:data", std::string(32, 'x')).has_value());
  ASSERT_EQ(q.Take().size(), 1u);  // in flight, not yet consumed
  ASSERT_TRUE(q.Push("tunnel:closed", std::string(64, 'y')).has_value());

  std::promise<void> pushed;
  std::thread writer([&] {
    EXPECT_TRUE(q.Push("shell:data", "\"z\"").has_value());
    pushed.set_value();
  });
  auto f = pushed.get_future();
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(q.Done());           // the first batch was consumed: wake for the rest
  EXPECT_EQ(q.Take().size(), 1u);  // the tunnel event; still over room
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  q.Done();
  f.wait();
  writer.join();

  ASSERT_TRUE(q.Push("shell:data", std::string(32, 'x')).has_value());
  std::thread blocked([&] { EXPECT_FALSE(q.Push("shell:data", "1").has_value()); });
  q.Close();
  blocked.join();
  EXPECT_FALSE(q.Push("other", "1").has_value());
}

TEST(Addresses, AppOriginAndBrowserSchemes) {
  struct Case {
    const char* url;
    bool app;
    bool browser;
  };
  for (const Case& c : {
           Case{"quarrix://app/", true, false},
           Case{"quarrix://app/assets/app.js?x=1", true, false},
           Case{"QUARRIX://APP/index.html", true, false},
           Case{"quarrix://app.evil/", false, false},
           Case{"quarrix://user@app/", false, false},
           Case{"quarrix://app:81/", false, false},
           Case{"quarrix:app", false, false},
           Case{"https://example.org/notes", false, true},
           Case{"HTTP://example.org", false, true},
           Case{"http:///nohost", false, false},
           Case{"javascript:alert(1)", false, false},
           Case{"file:///etc/passwd", false, false},
           Case{"data:text/html,hi", false, false},
           Case{"ftp://example.org/", false, false},
           Case{"https://exa mple.org/", false, false},
           Case{"", false, false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsAppURL(c.url), c.app);
    EXPECT_EQ(IsBrowserURL(c.url), c.browser);
  }
}

// Only one JSON value is an event payload.
TEST(Scripts, PayloadsMustBeOneJSONValue) {
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : {
           Case{"{\"id\":\"s\",\"data\":\"<\\u2028>\",\"n\":[1,-2.5e3,true,null]}", true},
           Case{"\"text\"", true},
           Case{" 7 ", true},
           Case{deep_ok, true},
           Case{"", false},
           Case{"{", false},
           Case{"{}}", false},
           Case{"1);alert(1);(1", false},
           Case{"{} {}", false},
           Case{"[1,]", false},
           Case{"{\"a\":undefined}", false},
           Case{"'x'", false},
           Case{too_deep, false},
       }) {
    EXPECT_EQ(IsJSONValue(c.text), c.ok) << c.text.substr(0, 40);
  }
}

TEST(Scripts, RepliesAndDeliveryAreJSON) {
  EXPECT_EQ(ResultReply("[1,2]"), "{\"result\":[1,2]}");
  EXPECT_EQ(ResultReply(""), "{\"result\":null}");
  EXPECT_EQ(ErrorReply("a \"b\" <c>\n"), "{\"error\":\"a \\\"b\\\" \\u003cc\\u003e\\n\"}");
  // Payloads travel as string literals, never as script.
  std::vector<EventQueue::Event> batch{{"shell:data", "{\"id\":\"1\"}"},
                                       {"x\"y", "null"},
                                       {"ai:progress", "{\"__proto__\":\"</script>\u2028\"}"}};
  EXPECT_EQ(DeliveryScript(batch),
            "return window.__quarrixEvents([[\"shell:data\",\"{\\\"id\\\":\\\"1\\\"}\"],"
            "[\"x\\\"y\",\"null\"],"
            "[\"ai:progress\",\"{\\\"__proto__\\\":\\\"\\u003c/script\\u003e\\u2028\\\"}\"]]);");
}

}  // namespace
}  // namespace quarrix::platform::windowshell
