/*
 * Checks what reaches the page when the core emits: the exact JSON text, the order within one
 * source while several threads emit, and the cases where an event is held back. A test gets its
 * own App, configured from a temporary folder, and Recorder() collects the events it delivers. The
 * recorder reaches the core either through the context given to Startup or directly through
 * setEventSink.
 */
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

struct Received {
  std::string name;
  std::string payload;
  bool operator==(const Received&) const = default;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = App::NewAppWith({.configPath = dir / "config.json"});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    app = std::move(*made);
  }
  // The returned function holds this, so the fixture must outlive its use. The name is copied
  // because a string_view does not own its text, and the lock is needed because events arrive from
  // several threads.
  EventEmitter Recorder() {
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard l(mu);
      got.push_back({std::string(name), payload});
    };
  }
  // Declared before app, so it is destroyed after it and the configuration's folder outlasts the
  // App.
  TempDir dir;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::vector<Received> got;
};

// The list is compared right after the last emit with no waiting, so delivery has to be finished
// when emit returns.
TEST_F(EventsTest, PayloadsKeepTheirKeys) {
  app->Startup(WithEventEmitter(base::Context::Background(), Recorder()));
  app->core().emit(kEventShellExit, ShellEvent{.ID = "s1"});
  // The three bytes of "hi<" encode to "aGk8", with no padding needed.
  app->core().emit(kEventShellData, ShellEvent{.ID = "s1", .Instance = "i1", .Data = base::Base64Encode(base::AsBytes("hi<"))});
  app->core().emit(kEventShellExit, ShellEvent{.ID = "s1", .Error = "reset", .Code = -1, .Signal = 9});
  app->core().emit(kEventTransferProgress, TransferProgress{.Kind = "upload", .Done = 5, .Total = 5});
  app->core().emit(kEventTunnelClosed, TunnelClosed{.ID = "t1", .Instance = "i1"});
  app->core().emit(kEventTunnelOpened, TunnelOpened{.ID = "t1", .Listen = "127.0.0.1:5000", .Target = "db:5432"});
  app->core().emit(kEventMetricsProgress, MetricsProgress{.Instance = "i1", .Stage = "endpoint-auth"});
  const std::vector<Received> want = {
      {"shell:exit", R"({"id":"s1"})"},
      {"shell:data", R"({"id":"s1","instance":"i1","data":"aGk8"})"},
      {"shell:exit", R"({"id":"s1","error":"reset","code":-1,"signal":9})"},
      {"transfer:progress", R"({"kind":"upload","done":5,"total":5})"},
      {"tunnel:closed", R"({"id":"t1","instance":"i1","error":""})"},
      {"tunnel:opened", R"({"id":"t1","listen":"127.0.0.1:5000","target":"db:5432"})"},
      {"metrics:progress", R"({"instance":"i1","stage":"endpoint-auth"})"},
  };
  EXPECT_EQ(got, want);
}

// Order is promised within one source, not between sources, so the threads may interleave freely.
TEST_F(EventsTest, EachSourceKeepsItsOrder) {
  app->core().setEventSink(Recorder());  // the sink replaces the shell's delivery
  constexpr int kSources = 4, kEach = 2000;
  std::vector<std::thread> sources;
  for (int s = 0; s < kSources; s++) {
    sources.emplace_back([&, s] {
      for (int i = 0; i < kEach; i++) {
        app->core().emit(kEventTransferProgress,
                  TransferProgress{.Instance = "d" + std::to_string(s), .Kind = "download", .Done = i, .Total = kEach});
      }
    });
  }
  // After the joins no thread writes to got any more, so it is read below without the lock.
  for (auto& t : sources) t.join();
  ASSERT_EQ(got.size(), size_t{kSources * kEach});
  // Holds the Done value expected next from a source. A lost, repeated or swapped event breaks the
  // count at that point.
  std::vector<int64_t> next(kSources, 0);
  for (const Received& r : got) {
    TransferProgress p;
    ASSERT_TRUE(base::FromJSON(r.payload, p));
    // Instance is "d" plus the source number, so "d3" gives 3. This holds while there are at most
    // ten sources.
    int s = p.Instance.back() - '0';
    EXPECT_EQ(p.Done, next[static_cast<size_t>(s)]++) << r.payload;
  }
}

// Of the five emit calls, two arrive: the AI progress sent after Startup and the network view sent
// with a live context.
TEST_F(EventsTest, SuppressionRules) {
  base::JsonValue topology = base::JsonValue::Object();
  // Before the start hook: no AI progress, and nowhere to send the network view.
  app->core().emitAIProgress({.Instance = "i1"});
  app->core().emitNetworkProgress(base::Context::Background(), topology);
  app->Startup(WithEventEmitter(base::Context::Background(), Recorder()));
  app->core().emitAIProgress({.Instance = "i1", .Response = base::JsonValue::Object()});
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  app->core().emitNetworkProgress(cancelled, topology);
  app->core().emitNetworkProgress(base::Context::Background(), topology);
  const std::vector<Received> want = {{"ai:progress", R"({"instance":"i1","response":{}})"},
                                      {"network:progress", "{}"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quarrix::desktop
