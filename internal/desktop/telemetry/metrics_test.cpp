/*
 * Checks metric collection, the timing files and the snapshot cache without a real device. The
 * collection tests feed scripted exit codes and streams to the collector through its executor. The
 * app tests go through a whole App, with an injected device list and executor, and look at the
 * returned records, the events and the timing file. The cache tests work on a real file in a
 * temporary folder under a fixed clock, and compare what is served with what the file holds
 * afterwards. The last one kills a writing process again and again to show that a store replaces
 * the file whole.
 */
#include "internal/desktop/telemetry/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// 32 lowercase hex digits, the only form for which a timing file is written.
constexpr char kMetricsInst[] = "0123456789abcdef0123456789abcdef";

// Collector output that passes the parser.
std::string MetricsOutput(std::string_view extra = "") {
  // The extra text lands just before the closing brace, so it has to start with a comma. The
  // figures leave room for cases that break one of them, such as 1001 bytes used on a disk of
  // 1000.
  return std::string(R"({"hostname":"h1","cpu_cores":2,"memory_total_bytes":100,)"
                     R"("memory_used_bytes":50,"disk_total_bytes":1000,"disk_used_bytes":10,)"
                     R"("addresses":[{"interface":"lo","address":"127.0.0.1"}],"disks":[])") +
         std::string(extra) + "}";
}

// One scripted answer of a fake device: an exit code and both streams, or
// a failure to reach it.
struct ScriptedRun {
  int32_t exit = 0;
  std::string out;
  std::string err;
  std::string fail;  // non-empty: the executor's error
};

// Answers runs in order and notes each argument list.
struct ScriptedDevice {
  std::vector<ScriptedRun> runs;
  std::vector<std::vector<std::string>> calls;
  // The returned function points back at this object, which therefore has to outlive it.
  hostMetricExecutor Executor() {
    return [this](const base::Context&, const std::vector<std::string>& args, base::Reader*,
                  base::Writer* out, base::Writer* err) {
      admincore::ShellOutcome o;
      // The index is the number of calls so far, so it is read before the call is noted. A call
      // past the script exits with 9, which shows up in the error text and the call count.
      const ScriptedRun r =
          calls.size() < runs.size() ? runs[calls.size()] : ScriptedRun{.exit = 9};
      calls.push_back(args);
      // Returns before either stream is written, as when the device was never reached.
      if (!r.fail.empty()) {
        o.Err = base::Error(r.fail);
        return o;
      }
      base::IgnoreError(out->Write(base::AsBytes(r.out)));
      base::IgnoreError(err->Write(base::AsBytes(r.err)));
      o.Exit.Code = r.exit;
      return o;
    };
  }
};

// Parsed once, up front; a malformed time would fail here and not inside the code under test.
base::NowFunc FixedNow(std::string_view at) {
  const base::WallTime t = *base::ParseRFC3339(at);
  return [t] { return t; };
}

TEST(MetricsCollect, CandidatesInTurn) {
  // Valid but for a processor load just above 100 percent, so it reaches the parser and is refused
  // there.
  const std::string bad = MetricsOutput(R"(,"cpu_usage_percent":100.1)");
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::vector<ScriptedRun> runs;
    size_t calls;
    std::string error;
    std::string platform;
  } cases[] = {
      {"second platform answers",
       {"linux", "darwin", "windows"},
       {{.exit = 1, .err = "  not linux\n"}, {.out = MetricsOutput()}},
       2,
       "",
       "darwin"},
      {"unreachable: no other platform tried",
       {"linux", "darwin", "windows"},
       {{.fail = "relay dial failed"}},
       1,
       "host metrics connection failed: relay dial failed",
       ""},
      {"every platform exits non-zero",
       {"linux", "darwin", "windows"},
       {{.exit = 1, .err = "a"}, {.exit = 2, .err = "b"}, {.exit = 3}},
       3,
       "python3 host metric command failed (exit 1): a\n"
       "python3 host metric command failed (exit 2): b\n"
       "powershell.exe host metric command failed (exit 3): ",
       ""},
      {"refused output keeps its platform only",
       {"linux", "darwin", "windows"},
       {{.out = bad}, {.exit = 1}, {.exit = 1}},
       3,
       "invalid Windows host metric response\n"
       "python3 host metric command failed (exit 1): \n"
       "powershell.exe host metric command failed (exit 1): ",
       "linux"},
      {"trailing output",
       {"windows"},
       {{.out = MetricsOutput() + " {}"}},
       1,
       "invalid trailing Windows host metrics",
       "windows"},
      {"nothing to try", {}, {}, 0, "host metrics are unavailable", ""},
  };
  // Each case gets a new device, so the call count tells how far down the candidates the loop
  // went. In the refused-output case the two later platforms only exit with 1, which leaves the
  // platform set by the refusal, "linux", in the record.
  for (const Case& c : cases) {
    ScriptedDevice dev{.runs = c.runs};
    DeviceMetrics m = collectHostMetrics(base::Context::Background(), kMetricsInst, c.candidates,
                                         "", dev.Executor(), FixedNow("2026-12-17T09:00:00Z"));
    EXPECT_EQ(dev.calls.size(), c.calls) << c.name;
    EXPECT_EQ(m.Error, c.error) << c.name;
    EXPECT_EQ(m.Platform, c.platform) << c.name;
    EXPECT_EQ(m.Instance, kMetricsInst) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(m.CheckedAt, "2026-12-17T09:00:00Z") << c.name;
      EXPECT_EQ(m.Hostname, "h1") << c.name;
      EXPECT_FALSE(m.Cached) << c.name;
    } else {
      // A failed record carries nothing but its instance, platform and error.
      DeviceMetrics bare{.Instance = kMetricsInst, .Platform = c.platform, .Error = c.error};
      // Comparing whole records also catches a field left over from a partly filled one.
      EXPECT_EQ(m, bare) << c.name;
    }
  }

  // The deadline between attempts ends the loop with the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedDevice dev{.runs = {{.exit = 1, .err = "x"}}};
  hostMetricExecutor first = dev.Executor();
  // Cancels only after the first attempt has its answer, so that attempt's own failure is kept and
  // the check at the top of the next pass is what ends the loop.
  hostMetricExecutor cancelling = [&](const base::Context& c, const std::vector<std::string>& a,
                                      base::Reader* in, base::Writer* o, base::Writer* e) {
    auto r = first(c, a, in, o, e);
    cancel();
    return r;
  };
  DeviceMetrics m =
      collectHostMetrics(ctx, kMetricsInst, {"linux", "darwin"}, "", cancelling, base::SystemNow());
  // Both failures are joined in the order they happened.
  EXPECT_EQ(m.Error,
            "python3 host metric command failed (exit 1): x\n" + base::ErrCanceled.Message());
  // The second candidate was never sent.
  EXPECT_EQ(dev.calls.size(), 1u);
}

TEST(MetricsCollect, ObserverReachesTheCommand) {
  ScriptedDevice dev{.runs = {{.out = MetricsOutput()}}};
  collectHostMetrics(base::Context::Background(), kMetricsInst, {"linux"},
                     "https://relay.example:8443/quarrix-net/v1/address", dev.Executor(),
                     base::SystemNow());
  ASSERT_EQ(dev.calls.size(), 1u);
  // Compared with the command builder's own answer, so the test holds whatever the command's text
  // is.
  EXPECT_EQ(dev.calls[0],
            hostInventoryCommand("linux", "https://relay.example:8443/quarrix-net/v1/address"));
}

TEST(MetricsCollect, CandidateOrderFromFileRoots) {
  const std::vector<std::string> kDefault{"linux", "darwin", "windows"};
  const std::vector<std::string> kWindows{"windows", "linux", "darwin"};
  const std::vector<std::string> kDarwin{"darwin", "linux", "windows"};
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  } cases[] = {
      {{}, kDefault},
      {{"/srv/data"}, kDefault},
      {{"/C:/Users"}, kWindows},
      {{"/C:/"}, kWindows},
      {{"/C:"}, kDefault},  // too short
      {{"C:/"}, kDefault},  // no leading slash
      {{"/Library/Application Support/Quarrix/data"}, kDarwin},
      {{"/Library/Application Support/Quarrix"}, kDefault},
      {{"/C:/Users", "/Library/Application Support/Quarrix/data"}, kDarwin},
  };
  // The near misses matter most here: "/C:" is one character short, and the macOS folder without
  // its closing slash falls back to the default order.
  for (const Case& c : cases) {
    EXPECT_EQ(metricCandidates(c.roots), c.want) << (c.roots.empty() ? "" : c.roots[0]);
  }
}

TEST(MetricsTiming, ResultMarkersAndPath) {
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {"", "ok"},
      {"host metrics connection failed: EOF", "EOF"},
      {"context deadline exceeded after EOF", "EOF"},
      {"read: connection reset by peer", "connection reset"},
      {"context deadline exceeded", "deadline"},
      {"x: invalid native Owner execution request", "invalid native Owner execution request"},
      {"device is not actively paired", "failed"},
  };
  // The text holding both "deadline" and "EOF" pins the order in which markers are searched.
  for (const Case& c : cases) EXPECT_EQ(metricResult(c.error), c.want) << c.error;

  EXPECT_EQ(metricTimingPath("/s/admin/state.json", kMetricsInst),
            std::string("/s/admin/metrics-timing-") + kMetricsInst + ".json");
  EXPECT_EQ(metricTimingPath("", kMetricsInst), "");
  // Uppercase digits, a short name and a name with "../" each give no path. The last is 32
  // characters long, so it is the character check and not the length that refuses it.
  EXPECT_EQ(metricTimingPath("/s/state.json", "0123456789ABCDEF0123456789ABCDEF"), "");
  EXPECT_EQ(metricTimingPath("/s/state.json", "0123456789abcdef"), "");
  EXPECT_EQ(metricTimingPath("/s/state.json", "../3456789abcdef0123456789abcdef"), "");
}

TEST(MetricsTiming, StagesRecordThirtyTwoEmitAllAndEndWithTheRun) {
  std::atomic<int> emitted = 0;
  base::MonoTime clock = base::MonoTime{} + 10s;
  // The clock is captured by reference, so the recorder sees every step the loop makes.
  auto stages = metricStages::Make(
      clock, [&] { return clock; }, [&](std::string_view) { emitted++; });
  admincore::ConnectionTrace trace = stages->Trace();
  // Eight reports more than the limit of 32, to tell recording from emitting.
  for (int i = 0; i < 40; i++) {
    clock += 2ms;
    trace("stage-" + std::to_string(i), 1500us);
  }
  std::vector<metricTiming> recorded = stages->Finish();
  EXPECT_EQ(emitted, 40);
  ASSERT_EQ(recorded.size(), 32u);
  // 1500 microseconds are cut to 1 millisecond, and the clock had moved 2 milliseconds since the
  // start.
  EXPECT_EQ(recorded[0], (metricTiming{"stage-0", 1, 2}));
  // The 32nd report comes after 32 steps of 2 milliseconds, which makes 64.
  EXPECT_EQ(recorded[31], (metricTiming{"stage-31", 1, 64}));
  // A late report from one of the client's tasks, after the run returned.
  trace("late", 1ms);
  // The callback still keeps the recorder alive, so the call is valid, but the finished run no
  // longer emits.
  EXPECT_EQ(emitted, 40);
}

// An App whose devices and executor are the test's own.
class MetricsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    DesktopConfig c = ValidConfig();
    // Only the path is set; the fixture writes no state file there. Timing files are expected in
    // the same folder.
    c.StatePath = dir / "admin/state.json";
    DeviceConnection p = Profile(kMetricsInst);
    // The port and host must come back in the observer address, with another scheme and path.
    p.RelayURL = "wss://relay.example:8443/v1/connect";
    c.Connections = {p};
    c.SelectedInstance = kMetricsInst;
    // The configuration has to be on disk before the app is made from its path.
    auto written = writeConfig(dir / "desktop/config.json", c);
    ASSERT_TRUE(written) << written.error().Message();
    auto made = App::NewAppWith(
        {.configPath = dir / "desktop/config.json",
         .listDevices = [this](App&) -> base::Result<std::vector<admincore::DeviceView>> {
           if (!listError.empty()) return base::Error(listError);
           return listed;
         }});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
    app->core().setEventSink([this](std::string_view name, const std::string& payload) {
      // A stage is emitted on the thread that reports it, which in a fleet run is a worker, so the
      // list needs a lock.
      std::lock_guard l(eventsMu);
      events.push_back(std::string(name) + " " + payload);
    });
    admincore::DeviceView row = Device(kMetricsInst);
    // Without shell permission the run would be refused before it reached the executor.
    row.Shell = true;
    row.PairingID = "p1";
    listed = {row};
  }
  std::string TimingPath() {
    return dir / (std::string("admin/metrics-timing-") + kMetricsInst + ".json");
  }
  std::vector<std::string> Events() {
    std::lock_guard l(eventsMu);
    return events;
  }

  // Declared before the app, so the folder is removed only after the app is gone.
  TempDir dir;
  std::unique_ptr<App> app;
  std::vector<admincore::DeviceView> listed;
  std::string listError;
  std::mutex eventsMu;
  std::vector<std::string> events;
};

TEST_F(MetricsAppTest, ARunReportsEveryStageAndKeepsThirtyTwo) {
  std::vector<std::string> seen_args;
  app->telemetry().setMetricExecutorForTesting([&](const std::string&, admincore::ConnectionTrace trace) {
    // Takes the trace by value, since the outer function's parameter ends before the executor
    // runs.
    return [&seen_args, trace](const base::Context&, const std::vector<std::string>& args,
                               base::Reader*, base::Writer* out, base::Writer*) {
      for (int i = 0; i < 40; i++) trace("s" + std::to_string(i), 3ms);
      seen_args = args;
      base::IgnoreError(out->Write(base::AsBytes(MetricsOutput())));
      return admincore::ShellOutcome{};
    };
  });
  DeviceMetrics m = app->telemetry().GetDeviceMetrics(kMetricsInst);
  EXPECT_EQ(m.Error, "");
  EXPECT_EQ(m.Platform, "linux");
  ASSERT_EQ(seen_args.size(), 4u);
  // The wss address of the profile has become the https address that the device is to ask.
  EXPECT_EQ(seen_args[3], "https://relay.example:8443/quarrix-net/v1/address");
  std::vector<std::string> ev = Events();
  // The page hears of all 40 stages, though the file keeps only 32.
  ASSERT_EQ(ev.size(), 40u);
  EXPECT_EQ(ev[0], std::string("metrics:progress {\"instance\":\"") + kMetricsInst +
                       "\",\"stage\":\"s0\"}");

  metricTimingFile file;
  const std::string text = ReadAll(TimingPath());
  // The file ends with one line break after the object.
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  ASSERT_TRUE(base::FromJSON(text, file)) << text;
  EXPECT_EQ(file.Schema, "quarrix.metrics-timing/v1");
  EXPECT_EQ(file.Instance, kMetricsInst);
  EXPECT_EQ(file.Result, "ok");
  ASSERT_EQ(file.Stages.size(), 32u);
  // The first 32 stages are kept, so the last one recorded is s31 and not s39.
  EXPECT_EQ(file.Stages[31].Stage, "s31");
  EXPECT_EQ(file.Stages[0].DurationMillis, 3);
  EXPECT_TRUE(base::ParseRFC3339(file.At)) << file.At;
  struct stat st {};
  ASSERT_EQ(::stat(TimingPath().c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the writing function's name suggests.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MetricsAppTest, RefusedRunsSendNothingAndWriteNothing) {
  // Counts executor calls, so zero at the end proves that no command went out in any of the cases.
  int runs = 0;
  app->telemetry().setMetricExecutorForTesting([&](const std::string&, admincore::ConnectionTrace) {
    return [&runs](const base::Context&, const std::vector<std::string>&, base::Reader*,
                   base::Writer*, base::Writer*) {
      runs++;
      return admincore::ShellOutcome{};
    };
  });
  // Each case changes the listed row or the name asked for, and together they cover the refusals
  // before a run starts: status, shell permission, an exact name match and a missing connection
  // profile.
  struct Case {
    std::string name;
    std::function<void(admincore::DeviceView&)> change;
    std::string ask;
    std::string error;
  } cases[] = {
      {"expired", [](admincore::DeviceView& d) { d.Status = "expired"; }, kMetricsInst,
       "Exec is not authorized for this paired device"},
      {"no shell", [](admincore::DeviceView& d) { d.Shell = false; }, kMetricsInst,
       "Exec is not authorized for this paired device"},
      {"letter case", [](admincore::DeviceView&) {}, "0123456789ABCDEF0123456789abcdef",
       "exact paired device not found"},
      {"no profile",
       [](admincore::DeviceView& d) { d.Instance = "fedcba9876543210fedcba9876543210"; },
       "fedcba9876543210fedcba9876543210", "selected device has no connection profile"},
  };
  const std::vector<admincore::DeviceView> original = listed;
  for (const Case& c : cases) {
    // Starts from the untouched row again, so one case's change does not carry into the next.
    listed = original;
    c.change(listed[0]);
    DeviceMetrics m = app->telemetry().GetDeviceMetrics(c.ask);
    // A whole-record comparison: a refusal carries only the instance asked for and the error.
    EXPECT_EQ(m, (DeviceMetrics{.Instance = c.ask, .Error = c.error})) << c.name;
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(std::filesystem::exists(TimingPath()));

  // The same listing failure has two forms: a single-device call keeps the instance it was asked
  // for, while the fleet call gives one record without any.
  listError = "admin state unreadable";
  DeviceMetrics m = app->telemetry().GetDeviceMetrics(kMetricsInst);
  EXPECT_EQ(m, (DeviceMetrics{.Instance = kMetricsInst, .Error = "admin state unreadable"}));
  Listed<DeviceMetrics> fleet = app->telemetry().GetFleetMetrics();
  ASSERT_TRUE(fleet && fleet->size() == 1u);
  EXPECT_EQ((*fleet)[0], (DeviceMetrics{.Error = "admin state unreadable"}));
  listError.clear();
  listed.clear();
  // A fleet with no devices must encode as an empty list and not as null.
  EXPECT_EQ(base::ToJSON(app->telemetry().GetFleetMetrics()), "[]");
}

TEST_F(MetricsAppTest, AnOwnerAccountFailureStillWritesItsTiming) {
  // Owner mode on with no admin state to find the pairing in.
  AppTestPeer::change(*app, [](DesktopConfig& c) { c.Connections[0].OwnerEnabled = true; });
  // No test executor is set: the account lookup fails before one would be chosen, so nothing is
  // contacted.
  DeviceMetrics m = app->telemetry().GetDeviceMetrics(kMetricsInst);
  EXPECT_FALSE(m.Error.empty());
  const std::string text = ReadAll(TimingPath());
  metricTimingFile file;
  ASSERT_TRUE(base::FromJSON(text, file)) << text;
  // The error's wording is left open; only its agreement with the marker in the file is checked.
  EXPECT_EQ(file.Result, metricResult(m.Error));
  // No stage was reported, and an empty list is written as null.
  EXPECT_NE(text.find("\"stages\":null"), std::string::npos) << text;
  EXPECT_TRUE(Events().empty());
}

// Every run blocks until the test lets it go: at most three are ever out,
// and each freed slot takes the next device in list order.
TEST_F(MetricsAppTest, AFleetRunsThreeAtATimeInListOrder) {
  listed.clear();
  AppTestPeer::change(*app, [&](DesktopConfig& c) {
    c.Connections.clear();
    for (int i = 0; i < 10; i++) {
      char inst[33];
      // 32 digits, zero-padded, plus the closing null fill the 33 bytes. Decimal digits are valid
      // lowercase hex, so these names also have timing paths.
      std::snprintf(inst, sizeof inst, "%032d", i);
      c.Connections.push_back(Profile(inst));
      admincore::DeviceView row = Device(inst);
      row.Shell = true;
      row.PairingID = "p1";
      listed.push_back(row);
    }
    // The connection selected before was just removed, so the selection moves to one that exists.
    c.SelectedInstance = listed[0].Instance;
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::string> released;
  int active = 0, peak = 0;
  app->telemetry().setMetricExecutorForTesting([&](const std::string& instance, admincore::ConnectionTrace) {
    // The instance is copied, because the parameter it comes from ends before the executor is
    // called.
    return [&, instance](const base::Context&, const std::vector<std::string>&, base::Reader*,
                         base::Writer* out, base::Writer*) {
      std::unique_lock l(mu);
      started.push_back(instance);
      // Counted under the lock, so the peak is exact and not a sample.
      peak = std::max(peak, ++active);
      cv.notify_all();
      // Waiting gives up the lock, which lets the other workers enter and be counted while this
      // run is held.
      cv.wait(l, [&] { return released.contains(instance); });
      active--;
      base::IgnoreError(out->Write(base::AsBytes(MetricsOutput())));
      return admincore::ShellOutcome{};
    };
  });
  Listed<DeviceMetrics> fleet;
  // The fleet call blocks until the last device is done, so it needs a thread of its own while
  // this one hands out the releases.
  std::thread runner([&] { fleet = app->telemetry().GetFleetMetrics(); });
  auto release = [&](const std::string& instance) {
    std::lock_guard l(mu);
    released.insert(instance);
    cv.notify_all();
  };
  auto startedAtLeast = [&](size_t n) {
    std::unique_lock l(mu);
    // The time limit turns a worker that never starts into a failed check instead of a hang.
    return cv.wait_for(l, 15s, [&] { return started.size() >= n; });
  };
  bool ordered = startedAtLeast(3);
  if (ordered) {
    std::lock_guard l(mu);
    // Compared as a set: the first three workers take their rows in order but may reach the
    // executor in any order.
    ordered = std::set<std::string>(started.begin(), started.end()) ==
              std::set<std::string>{listed[0].Instance, listed[1].Instance, listed[2].Instance};
  }
  // From here one slot is freed at a time, so the order is exact. Releasing row 0 must start row 3
  // as the fourth run, and releasing row 6 starts row 9, the last one.
  for (size_t k = 0; k < listed.size() && ordered; k++) {
    release(listed[k].Instance);
    // The last three releases have no further device to start.
    if (k + 3 >= listed.size()) continue;
    ordered = startedAtLeast(k + 4);
    std::lock_guard l(mu);
    ordered = ordered && started[k + 3] == listed[k + 3].Instance;
  }
  // Lets every run go even when the order was wrong; otherwise a held worker would keep the join
  // below waiting for good. Releasing a name twice does no harm in a set.
  for (const admincore::DeviceView& row : listed) release(row.Instance);
  runner.join();
  // Checked only after the join, since an assertion that left the test earlier would destroy a
  // running thread.
  EXPECT_TRUE(ordered) << ::testing::PrintToString(started);
  // Exactly three: the limit holds, and the slots are really used together.
  EXPECT_EQ(peak, 3);
  ASSERT_TRUE(fleet);
  ASSERT_EQ(fleet->size(), 10u);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ((*fleet)[i].Instance, listed[i].Instance);
    EXPECT_EQ((*fleet)[i].Error, "");
  }
}

TEST_F(MetricsAppTest, FleetSlotsAreTheirOwn) {
  admincore::DeviceView second = listed[0];
  second.Instance = "fedcba9876543210fedcba9876543210";
  admincore::DeviceView third = listed[0];
  third.Instance = "00000000000000000000000000000003";
  AppTestPeer::change(*app, [&](DesktopConfig& c) {
    c.Connections.push_back(Profile(second.Instance));
    c.Connections.push_back(Profile(third.Instance));
  });
  listed.push_back(second);
  listed.push_back(third);
  app->telemetry().setMetricExecutorForTesting([&](const std::string& instance, admincore::ConnectionTrace) {
    return [instance, &second](const base::Context&, const std::vector<std::string>&, base::Reader*,
                               base::Writer* out, base::Writer*) {
      admincore::ShellOutcome o;
      // Only the middle device fails, so a result written into a neighbour's slot would show on
      // either side.
      if (instance == second.Instance) {
        o.Err = base::Error("EOF");
      } else {
        base::IgnoreError(out->Write(base::AsBytes(MetricsOutput())));
      }
      return o;
    };
  });
  Listed<DeviceMetrics> fleet = app->telemetry().GetFleetMetrics();
  ASSERT_TRUE(fleet);
  ASSERT_EQ(fleet->size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ((*fleet)[i].Instance, listed[i].Instance);
  EXPECT_EQ((*fleet)[0].Error, "");
  // The executor's bare "EOF" comes back with the collector's prefix.
  EXPECT_EQ((*fleet)[1].Error, "host metrics connection failed: EOF");
  EXPECT_EQ((*fleet)[2].Error, "");
  EXPECT_EQ((*fleet)[2].Hostname, "h1");
}

// The cache: one file, the devices as listed now, a fixed clock.
class SnapshotCacheTest : public ::testing::Test {
 protected:
  static admincore::DeviceView Row(std::string instance, std::string pairing = "p1") {
    admincore::DeviceView d = Device(std::move(instance));
    d.PairingID = std::move(pairing);
    d.Profile = "server";
    d.Shell = true;
    return d;
  }
  static DeviceMetrics Record(const std::string& instance, std::string checked_at,
                              std::string_view extra = "") {
    // Made by the real parser, so the record is one the cache accepts; a broken extra text would
    // make this dereference invalid.
    DeviceMetrics m = *parseWindowsMetrics(instance, MetricsOutput(extra));
    m.Platform = "linux";
    m.CheckedAt = std::move(checked_at);
    return m;
  }
  std::vector<DeviceMetrics> Serve(const std::vector<admincore::DeviceView>& rows) {
    return serveHostSnapshots(path, identity, rows, now);
  }
  void Store(const std::vector<admincore::DeviceView>& rows, const admincore::DeviceView& d,
             const DeviceMetrics& m) {
    storeHostSnapshot(path, identity, rows, d, m, now);
  }
  // Reads the file anew at each call. A store the reader would refuse looks empty here, so this
  // shows what is usable, not what bytes are there.
  hostSnapshotStore Held() { return readHostSnapshots(path, identity); }
  std::vector<std::string> HeldInstances() {
    std::vector<std::string> out;
    // The map is sorted by key, so expected lists are in name order and not in order of storing.
    for (const auto& [k, v] : Held().Entries) out.push_back(k);
    return out;
  }

  TempDir dir;
  std::string path = dir / "desktop/host-snapshots-0000000000000000.json";
  // 64 characters, the length of a SHA-256 in hex, which is what snapshotIdentity gives.
  std::string identity = std::string(64, 'a');
  base::WallTime now = *base::ParseRFC3339("2026-12-17T09:00:00Z");
};

TEST_F(SnapshotCacheTest, PathAndIdentity) {
  const std::string a = hostSnapshotPathFor("/c/desktop/config.json", "/s/admin/state.json");
  EXPECT_TRUE(a.starts_with("/c/desktop/host-snapshots-")) << a;
  // 16 characters that depend on the state path, and five for ".json".
  EXPECT_EQ(a.size(), std::string("/c/desktop/host-snapshots-").size() + 16 + 5);
  EXPECT_TRUE(a.ends_with(".json"));
  // Doubled slashes, dot segments and a closing slash are resolved first, so two spellings of one
  // state path share a cache file.
  EXPECT_EQ(hostSnapshotPathFor("/c/desktop/config.json", "/s//admin/./x/../state.json/"), a);
  EXPECT_NE(hostSnapshotPathFor("/c/desktop/config.json", "/s/other/state.json"), a);
  EXPECT_EQ(hostSnapshotPathFor("", "/s/admin/state.json"), "");
  EXPECT_EQ(hostSnapshotPathFor("/c/config.json", ""), "");

  admincore::IdentityView id{
      .Subject = "a<b", .Namespace = "fleet", .Instance = "i", .BundleSHA256 = "d"};
  // The digest is over the exact text of a JSON array in this order, with "<" escaped. Other
  // spacing or escaping would give another identity, and existing caches would then read as empty.
  EXPECT_EQ(snapshotIdentity(id), hexSha256(R"(["fleet","a\u003cb","i","d"])"));
}

TEST_F(SnapshotCacheTest, ServingAndStoringTable) {
  const admincore::DeviceView a = Row("aa"), b = Row("bb");
  struct Case {
    std::string name;
    // Puts the file in place; the rows then listed; what is served; what
    // the file holds afterwards (nullopt: left exactly as it was).
    std::function<void()> arrange;
    std::vector<admincore::DeviceView> rows;
    std::vector<std::string> served;
    std::optional<std::vector<std::string>> held;
  };
  auto both = [&] {
    // Record times lie an hour before the fixed clock and one second apart, well inside what is
    // served.
    Store({a, b}, a, Record("aa", "2026-12-17T08:00:00Z"));
    Store({a, b}, b, Record("bb", "2026-12-17T08:00:01Z"));
  };
  auto raw = [&](std::string text, mode_t mode) {
    return [this, text, mode] { WriteMode(path, text, mode); };
  };
  // The rows fall into two groups. A device that no longer matches loses its own entry and the
  // others stay, while a file that is unusable as a whole serves nothing and is left untouched.
  // The times of four and six seconds ahead enclose the tolerance for clocks that run fast.
  Case cases[] = {
      {"no file", [] {}, {a}, {}, std::nullopt},
      {"device order, not file order",
       both,
       {b, a},
       {"bb", "aa"},
       std::vector<std::string>{"aa", "bb"}},
      {"unlisted device dropped", both, {b}, {"bb"}, std::vector<std::string>{"bb"}},
      {"re-paired device dropped",
       both,
       {Row("aa", "p2"), b},
       {"bb"},
       std::vector<std::string>{"bb"}},
      {"profile changed",
       both,
       {[&] {
          auto r = a;
          r.Profile = "desk";
          return r;
        }(),
        b},
       {"bb"},
       std::vector<std::string>{"bb"}},
      {"no longer paired",
       both,
       {[&] {
          auto r = a;
          r.Status = "expired";
          return r;
        }(),
        b},
       {"bb"},
       std::vector<std::string>{"bb"}},
      {"four seconds ahead served",
       [&] { Store({a}, a, Record("aa", "2026-12-17T09:00:04Z")); },
       {a},
       {"aa"},
       std::nullopt},
      {"six seconds ahead dropped",
       [&] {
         both();
         auto s = Held();
         // Edited in the file directly, so the reading side alone has to notice it.
         s.Entries["aa"].Metrics.CheckedAt = "2026-12-17T09:00:06Z";
         WriteMode(path, base::ToJSON(s), 0600);
       },
       {a, b},
       {"bb"},
       std::vector<std::string>{"bb"}},
      {"failing the parser dropped",
       [&] {
         both();
         auto s = Held();
         // One byte more than the disk's total of 1000, which the parser refuses.
         s.Entries["aa"].Metrics.DiskUsedBytes = 1001;
         WriteMode(path, base::ToJSON(s), 0600);
       },
       {a, b},
       {"bb"},
       std::vector<std::string>{"bb"}},
      {"another identity",
       raw(R"({"version":1,"identity":"b","entries":{}})", 0600),
       {a},
       {},
       std::nullopt},
      {"mode 0644",
       [&] {
         // A perfectly good store, so its mode is the only reason to refuse it.
         both();
         ::chmod(path.c_str(), 0644);
       },
       {a, b},
       {},
       std::nullopt},
      {"oversized", raw(std::string(kSnapshotFileLimit + 1, ' '), 0600), {a}, {}, std::nullopt},
      {"not JSON", raw("{", 0600), {a}, {}, std::nullopt},
      {"version 2",
       raw(R"({"version":2,"identity":")" + identity + R"(","entries":{}})", 0600),
       {a},
       {},
       std::nullopt},
  };
  for (Case& c : cases) {
    // Each case starts without even the folder, so no file or mode is left from the one before.
    std::filesystem::remove_all(dir.path());
    c.arrange();
    // Taken after the arrangement and before serving, so any rewrite by the serving call shows.
    const std::string before = ReadAll(path);
    std::vector<std::string> served;
    for (const DeviceMetrics& m : Serve(c.rows)) {
      EXPECT_TRUE(m.Cached) << c.name;
      served.push_back(m.Instance);
    }
    EXPECT_EQ(served, c.served) << c.name;
    if (c.held) {
      EXPECT_EQ(HeldInstances(), *c.held) << c.name;
    } else {
      // Same bytes: serving without dropping an entry, or from an unusable file, changes nothing.
      EXPECT_EQ(ReadAll(path), before) << c.name;
    }
  }

  // A link in the file's place is neither read nor followed; the next store
  // replaces it with a file of its own.
  std::filesystem::remove_all(dir.path());
  const std::string target = dir / "elsewhere.json";
  // The link's target is a valid store of two entries, so an empty answer can only mean that the
  // link was not followed.
  both();
  std::filesystem::rename(path, target);
  std::filesystem::create_symlink(target, path);
  EXPECT_TRUE(Serve({a, b}).empty());
  Store({a, b}, a, Record("aa", "2026-12-17T08:30:00Z"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // Only the new entry is there: the store began empty instead of taking over what the link
  // pointed to.
  EXPECT_EQ(HeldInstances(), std::vector<std::string>{"aa"});
  // The target still holds both entries, so nothing was written through the link.
  EXPECT_EQ(readHostSnapshots(target, identity).Entries.size(), 2u);

  // Nor does a FIFO in its place hold anything up.
  std::filesystem::remove(path);
  // A plain blocking open of a FIFO without a writer would wait for ever, so that the test ends at
  // all is part of the check.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(Serve({a}).empty());
  Store({a}, a, Record("aa", "2026-12-17T08:40:00Z"));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(HeldInstances(), std::vector<std::string>{"aa"});
}

TEST_F(SnapshotCacheTest, StoringRules) {
  const admincore::DeviceView a = Row("aa"), b = Row("bb");
  // Under another identity: replaced by a store of the one new entry.
  WriteMode(path, R"({"version":1,"identity":"other","entries":{}})");
  Store({a, b}, a, Record("aa", "2026-12-17T08:00:00Z"));
  EXPECT_EQ(HeldInstances(), std::vector<std::string>{"aa"});
  const std::string text = ReadAll(path);
  // Unlike the timing file, the cache ends without a line break.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with(R"({"version":1,"identity":")" + identity)) << text;

  // An older record leaves the cached one, and the pruning is still written.
  Store({a, b}, b, Record("bb", "2026-12-17T08:00:00Z"));
  // Two effects in one call: bb is no longer listed and goes, while the record from 07:00 does not
  // displace the one from 08:00.
  Store({a}, a, Record("aa", "2026-12-17T07:00:00Z"));
  EXPECT_EQ(HeldInstances(), std::vector<std::string>{"aa"});
  EXPECT_EQ(Held().Entries["aa"].Metrics.CheckedAt, "2026-12-17T08:00:00Z");
  // An equal time replaces it.
  Store({a}, a, Record("aa", "2026-12-17T08:00:00Z", R"(,"kernel":"k2")"));
  // The times are equal, so the kernel text is what tells the new record from the old.
  EXPECT_EQ(Held().Entries["aa"].Metrics.Kernel, "k2");

  // Nothing is written for a failed record, a device no longer listed as it
  // was collected, or a record that does not hold.
  const std::string held = ReadAll(path);
  DeviceMetrics failed = Record("aa", "2026-12-17T08:10:00Z");
  failed.Error = "x";
  Store({a}, a, failed);
  // The device was collected under pairing p1 but is listed now under p2.
  Store({Row("aa", "p2")}, a, Record("aa", "2026-12-17T08:10:00Z"));
  // The record names another instance than the device it is stored for.
  Store({a, b}, b, Record("zz", "2026-12-17T08:10:00Z"));
  EXPECT_EQ(ReadAll(path), held);
  std::vector<admincore::DeviceView> none;
  Store(none, a, Record("aa", "2026-12-17T08:10:00Z"));
  EXPECT_EQ(ReadAll(path), held);
  // With an empty path there is no file to look at; the call only has to return.
  storeHostSnapshot("", identity, {a}, a, Record("aa", "2026-12-17T08:10:00Z"), now);
}

TEST_F(SnapshotCacheTest, TheOldestIsEvictedPastFiveHundredTwelve) {
  std::vector<admincore::DeviceView> rows;
  hostSnapshotStore s;
  s.Version = 1;
  s.Identity = identity;
  // Builds 513 rows but only 512 entries. The last row is listed without an entry, so storing it
  // is what takes the cache past its bound.
  for (int i = 0; i < 513; i++) {
    char inst[8];
    std::snprintf(inst, sizeof inst, "d%03d", i);
    rows.push_back(Row(inst));
    if (i == 512) break;
    // d000 is the oldest; the rest share one time.
    s.Entries[inst] = {
        .Subject = "web",
        .PairingID = "p1",
        .Profile = "server",
        .Metrics = Record(inst, i == 0 ? "2026-12-17T07:00:00Z" : "2026-12-17T08:00:00Z")};
  }
  // Written in one go instead of through 512 stores, each of which would read and rewrite the
  // file.
  WriteMode(path, base::ToJSON(s));
  Store(rows, rows[512], Record("d512", "2026-12-17T08:30:00Z"));
  hostSnapshotStore after = Held();
  // One entry more than the limit, so one goes. Exactly 512 also shows that the size bound of
  // 1048576 bytes, 2048 for each entry on average, took none.
  EXPECT_EQ(after.Entries.size(), 512u);
  EXPECT_FALSE(after.Entries.contains("d000"));
  EXPECT_TRUE(after.Entries.contains("d512"));
}

// A store cut short by SIGKILL leaves the old file or the new one, never a
// torn one.
TEST_F(SnapshotCacheTest, KilledStoresLeaveAWholeFile) {
  const admincore::DeviceView a = Row("aa");
  // A whole file exists before the first kill, so even a child stopped before its first store
  // leaves one entry to find.
  Store({a}, a, Record("aa", "2026-12-17T08:00:00Z"));
  // Makes each write long enough to be interrupted, yet stays under the limit of 131072 bytes for
  // one record.
  const std::string padding(40000, 'x');
  // Twenty delays from 200 to 3050 microseconds, each used ten times, put the kill at different
  // points of a store.
  for (int trial = 0; trial < 200; trial++) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child ends only by the signal and never reaches the fixture's
      // cleanup, which would remove the shared folder.
      for (int i = 0;; i++) {
        DeviceMetrics m = Record("aa", "2026-12-17T08:00:00Z");
        // The number makes each record differ, while the equal time lets each store replace the
        // one before.
        m.OSName = std::to_string(i) + padding;
        storeHostSnapshot(path, identity, {a}, a, m, now);
      }
    }
    // Spread the kills over the first few milliseconds of writing.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (trial % 20) * 150));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the file is read, so no writer is left to change it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    hostSnapshotStore held = Held();
    // A torn file would not parse and would read as an empty store, so one entry means a whole
    // file.
    ASSERT_EQ(held.Entries.size(), 1u) << "trial " << trial << ": " << ReadAll(path).size();
    const std::string& os = held.Entries["aa"].Metrics.OSName;
    // The name is empty when the file is still the parent's first record; otherwise the full
    // padding shows that a child's record arrived complete.
    EXPECT_TRUE(os.empty() || os.ends_with(padding)) << trial;
  }
}

}  // namespace
}  // namespace quarrix::desktop
