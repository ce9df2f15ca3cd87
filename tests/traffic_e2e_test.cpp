// Traffic history through the page against the test device over the
// loopback relay: this process's real counters, outside brokers answering,
// stalling or restarting, a second console on the same file, and the flush
// at shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/admincore/broker.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/desktop/telemetry/traffic.h"
#include "testing/network/broker.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {

// Watches where an App's traffic samples come from.
struct trafficTestPeer {
  static void set(App& a, trafficSampling s) { a.telemetry().trafficSources = std::move(s); }
};

namespace {

using namespace std::chrono_literals;

class TrafficE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The brokers live under the home the device client reads.
    ::setenv("HOME", Path("home").c_str(), 1);
    ASSERT_TRUE(base::MkdirAllPrivate(Path("home/.quarrix-core")));
    rig_ = new WorkspaceRig(dir_->path());
    ASSERT_TRUE(WriteConsoleConfig(dir_->path()));
    auto console = StartConsoleApp(dir_->path());
    ASSERT_TRUE(console) << console.error().Message();
    app_ = console->app.release();
    access_ = console->access.release();
    auto inst = rig_->Pair(
        *app_, [](std::string_view m, std::string_view a) { return Call(m, a); }, "traffic",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(rig_->Serve(false));
  }
  static void TearDownTestSuite() {
    delete access_;
    delete app_;
    admincore::CurrentPackage()->Pool().Close();
    base::IgnoreError(rig_->StopServing());
    delete rig_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(app_, nullptr); }

  static std::unique_ptr<App> NewApp(AppOptions extra = {}) {
    extra.configPath = Path("desktop/config.json");
    extra.home = Path("home");
    auto app = App::NewAppWith(std::move(extra));
    EXPECT_TRUE(app) << app.error().Message();
    return app ? std::move(*app) : nullptr;
  }
  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }
  static std::string BrokerDir(std::string_view name) {
    return Path("home/.quarrix-core/") + std::string(name);
  }
  static base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  static base::Result<DeviceTraffic> PageTraffic() {
    std::string args = "[";
    base::AppendJSONString(args, inst_);
    auto answer = TRY(Call("GetDeviceTraffic", args + "]"));
    DeviceTraffic view;
    TRY(base::FromJSON(answer, view));
    return view;
  }
  // This process's own counters for the device.
  static admincore::TrafficSample Local() {
    auto s = admincore::SampleTraffic(admincore::CurrentPackage()->Traffic(), inst_);
    EXPECT_TRUE(s.has_value());
    return s.value_or(admincore::TrafficSample{});
  }
  static void RunCommand(std::string_view script) {
    std::string args = "[";
    base::AppendJSONString(args, inst_);
    args += R"(,"linux",)";
    base::AppendJSONString(args, script);
    auto r = Call("RunHostCommand", args + "]");
    ASSERT_TRUE(r) << r.error().Message();
  }
  static deviceTrafficHistory Saved() {
    auto h = loadTrafficHistory(Path("desktop/connection-traffic.json"));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? std::move(*h) : deviceTrafficHistory{};
  }

  static TempDir* dir_;
  static WorkspaceRig* rig_;
  static App* app_;
  static Access* access_;
  static std::string inst_;
};
TempDir* TrafficE2ETest::dir_ = nullptr;
WorkspaceRig* TrafficE2ETest::rig_ = nullptr;
App* TrafficE2ETest::app_ = nullptr;
Access* TrafficE2ETest::access_ = nullptr;
std::string TrafficE2ETest::inst_;

// The cases share the one file and this process's counters, which only
// grow: the history began with this suite, so each total is this process's
// counter at the merge plus what the brokers reported.
TEST_F(TrafficE2ETest, CommandsBrokersAndASecondConsole) {
  RunCommand("head -c 100000 /dev/zero");
  auto good = testing::TestBroker::Start(BrokerDir("aaaaaaaaaaaa"),
                                         {.traffic_source = "77-1", .traffic_sent = 9});
  auto other = testing::TestBroker::Start(BrokerDir("bbbbbbbbbbbb"),
                                          {.traffic_source = "78-1", .traffic_sent = 11});
  auto stalled = testing::TestBroker::Start(BrokerDir("cccccccccccc"), {.stall = true});
  ASSERT_TRUE(good && other && stalled);

  // The brokers are asked for at most 650 ms: the stalled one cannot hold
  // the call longer.
  std::optional<base::Duration> budget;
  trafficSampling package = packageTrafficSampling();
  trafficTestPeer::set(*app_, {.local = package.local,
                               .sources = [&](const base::Context& ctx, std::string_view inst) {
                                 if (auto d = ctx.Deadline()) budget = *d - base::MonoClock::now();
                                 return package.sources(ctx, inst);
                               }});
  const admincore::TrafficSample before = Local();
  auto first = PageTraffic();
  const admincore::TrafficSample after = Local();
  trafficTestPeer::set(*app_, package);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(budget.has_value()) << "the brokers were asked without a deadline";
  EXPECT_LE(*budget, 650ms);
  EXPECT_GE(first->ReceivedBytes, 100000u);
  EXPECT_GE(first->ReceivedBytes, before.ReceivedBytes);
  EXPECT_LE(first->ReceivedBytes, after.ReceivedBytes);
  EXPECT_GE(first->SentBytes, before.SentBytes + 20);
  EXPECT_LE(first->SentBytes, after.SentBytes + 20);
  EXPECT_GE(first->Active, 1);  // the reused session is still open
  EXPECT_TRUE(first->Sampled);
  EXPECT_FALSE(first->PersistenceError);
  const auto sources = Saved().Records->at(inst_).Sources;
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_TRUE(sources.contains(admincore::CurrentPackage()->TrafficSource()));
  EXPECT_EQ(sources.at("77-1").Sent, 9u);
  EXPECT_EQ(sources.at("78-1").Sent, 11u);

  // A second console on the same file adds only what grew since; a broker
  // that restarted is a new source counted from zero.
  RunCommand("head -c 50000 /dev/zero");
  (*good)->SetKnobs({.traffic_source = "77-2", .traffic_sent = 4});
  auto second_app = NewApp();
  ASSERT_TRUE(second_app);
  const admincore::TrafficSample before2 = Local();
  auto second = second_app->telemetry().GetDeviceTraffic(inst_);
  const admincore::TrafficSample after2 = Local();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_GE(second->ReceivedBytes, before2.ReceivedBytes);
  EXPECT_LE(second->ReceivedBytes, after2.ReceivedBytes);
  EXPECT_GE(second->SentBytes, before2.SentBytes + 24);
  EXPECT_LE(second->SentBytes, after2.SentBytes + 24);
  EXPECT_FALSE(second->RateReady);  // rate bases stay with their process
  EXPECT_EQ(second->Since, first->Since);
}

// Shutdown writes after the reuse pool has closed, so the carriers that the
// close ended are in the file as drops.
TEST_F(TrafficE2ETest, ShutdownFlushesAfterThePoolClosed) {
  RunCommand("true");
  auto app = NewApp({.hooks = {.closeReusableConnections = [](App&) {
                       admincore::CurrentPackage()->Pool().Close();
                     }}});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->telemetry().GetDeviceTraffic(inst_));  // loads the history
  const admincore::TrafficSample open = Local();
  ASSERT_GE(open.Active, 1);
  app->Shutdown(base::Context::Background());
  const admincore::TrafficSample closed = Local();
  EXPECT_GT(closed.Disconnects, open.Disconnects);
  EXPECT_EQ(closed.Active, 0);
  const DeviceTraffic saved = Saved().Records->at(inst_).View;
  EXPECT_EQ(saved.LastReason, closed.LastReason);
  EXPECT_EQ(saved.LastDisconnected, closed.LastDisconnected);
  EXPECT_EQ(saved.ReceivedBytes, closed.ReceivedBytes);
  EXPECT_EQ(saved.Disconnects, closed.Disconnects);
}

}  // namespace
}  // namespace quarrix::desktop
