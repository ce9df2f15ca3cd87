// Device and fleet metrics through the page's methods: the real Linux host
// collector on test devices behind the loopback relay, the relay's address
// observer bent by its knobs, the dashboard's cached records, and a fleet
// whose concurrent collectors are counted at the devices.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/telemetry/metrics.h"
#include "internal/desktop/test_support.h"
#include "testing/network/relay.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// A value of /proc/meminfo in bytes.
int64_t MemInfoBytes(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    std::getline(in, unit);
    if (name == std::string(key) + ":") return kib * 1024;
  }
  return -1;
}

TEST(MetricsE2E, TheLinuxCollectorThroughTheRelay) {
  TempDir dir;
  auto made = MetricsRig::Start(dir.path(), 1);
  ASSERT_TRUE(made) << made.error().Message();
  MetricsRig& rig = **made;
  const std::string inst = rig.instances[0];

  // The observer answers the caller's own (loopback) address.
  auto m = rig.Metrics(inst);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Error, "");
  EXPECT_EQ(m->Platform, "linux");
  EXPECT_EQ(m->Instance, inst);
  EXPECT_FALSE(m->Cached);
  EXPECT_EQ(m->PublicIPError, "Observer did not return a public IP");
  EXPECT_NE(m->PublicIPSource, "relay-egress-observation");
  EXPECT_GE(rig.relay->AddressRequests(), 1);

  // The record agrees with this machine, which the test device runs on.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(m->Hostname, host);
  EXPECT_EQ(m->Kernel, u.release);
  EXPECT_EQ(m->Architecture, u.machine);
  EXPECT_EQ(m->MemoryTotalBytes, MemInfoBytes("MemTotal"));
  EXPECT_EQ(m->CPUCores, ::sysconf(_SC_NPROCESSORS_ONLN));
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_LE(m->UptimeSeconds, static_cast<int64_t>(uptime));
  EXPECT_GE(m->UptimeSeconds, static_cast<int64_t>(uptime) - 60);
  EXPECT_GT(m->DiskTotalBytes, 0);
  EXPECT_GE(m->CPUUsagePercent, 0);
  EXPECT_LE(m->CPUUsagePercent, 100);
  bool loopback = false;
  for (const HostAddress& a : m->Addresses)
    loopback |= a.Address == "127.0.0.1" && a.Scope == "loopback";
  EXPECT_TRUE(loopback);
  auto checked = base::ParseRFC3339(m->CheckedAt);
  ASSERT_TRUE(checked) << m->CheckedAt;
  EXPECT_LE(std::chrono::abs(base::WallClock::now() - *checked), 60s);

  // Every stage went to the page, and the run left its timing file.
  std::vector<std::string> events = rig.Events();
  ASSERT_FALSE(events.empty());
  for (const std::string& e : events) {
    EXPECT_TRUE(e.starts_with("metrics:progress {\"instance\":\"" + inst + "\",\"stage\":\"")) << e;
  }
  metricTimingFile timing;
  const std::string timing_text = ReadAll(rig.Path("admin/metrics-timing-" + inst + ".json"));
  ASSERT_TRUE(base::FromJSON(timing_text, timing)) << timing_text;
  EXPECT_EQ(timing.Result, "ok");
  EXPECT_EQ(timing.Stages.size(), std::min(events.size(), kMetricStageLimit));

  // The dashboard serves the stored record, marked cached.
  auto dash = rig.Call("GetDashboard", "[]");
  ASSERT_TRUE(dash) << dash.error().Message();
  auto doc = base::ParseJSON(*dash);
  ASSERT_TRUE(doc);
  const base::JsonValue* cached = doc->Find("cached_metrics");
  ASSERT_TRUE(cached != nullptr && cached->Items().size() == 1u) << *dash;
  DeviceMetrics served;
  ASSERT_TRUE(base::FromJSON(base::EncodeJSON(cached->Items()[0]), served));
  EXPECT_TRUE(served.Cached);
  served.Cached = false;
  EXPECT_EQ(served, *m);

  // A public documentation address from the observer is the relay's
  // observation; a stalled observer leaves only the error, within the
  // collector's own time-out.
  struct Case {
    std::string name;
    testing::RelayKnobs knobs;
    std::string ip;
    std::string source;
    std::string error;
  } cases[] = {
      {"public answer",
       {.address_body = "203.0.113.5"},
       "203.0.113.5",
       "relay-egress-observation",
       ""},
      {"redirect",
       {.address_redirect = "https://127.0.0.1:1/"},
       "",
       "",
       "Relay HTTPS address observation unavailable"},
      {"stalled", {.address_hold = true}, "", "", "Relay HTTPS address observation unavailable"},
  };
  for (const Case& c : cases) {
    rig.relay->SetKnobs(c.knobs);
    const auto start = std::chrono::steady_clock::now();
    auto r = rig.Metrics(inst);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Error, "") << c.name;
    EXPECT_EQ(r->PublicIPError, c.error) << c.name;
    if (!c.ip.empty()) {
      EXPECT_EQ(r->PublicIP, c.ip) << c.name;
      EXPECT_EQ(r->PublicIPSource, c.source) << c.name;
    } else {
      EXPECT_NE(r->PublicIPSource, "relay-egress-observation") << c.name;
    }
    // Far inside the run's 25 seconds: the observer gives up after 3.
    EXPECT_LT(took, 15s) << c.name;
  }
  rig.relay->ReleaseAddress();
  rig.relay->SetKnobs({});
}

TEST(MetricsE2E, AFleetRunsThreeAtATime) {
  TempDir dir;
  auto made = MetricsRig::Start(dir.path(), 10);
  ASSERT_TRUE(made) << made.error().Message();
  MetricsRig& rig = **made;
  // The relay refuses one device's route: only its slot fails, at once,
  // since a refusal is never retried. The runs' deadline is far beyond any
  // run, so a slow machine cannot fail the good ones.
  AppTestPeer::change(*rig.app, [](DesktopConfig& c) { c.Connections[4].Route = "no-such-route"; });
  rig.app->telemetry().setMetricsTimeoutForTesting(10min);
  auto answer = rig.Call("GetFleetMetrics", "[]");
  ASSERT_TRUE(answer) << answer.error().Message();
  std::vector<DeviceMetrics> fleet;
  ASSERT_TRUE(base::FromJSON(*answer, fleet)) << *answer;
  auto rows = rig.app->core().currentClient()->Devices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(fleet.size(), rows->size());
  ASSERT_EQ(fleet.size(), 10u);
  for (size_t i = 0; i < fleet.size(); i++) {
    EXPECT_EQ(fleet[i].Instance, (*rows)[i].Instance);
    if (fleet[i].Instance == rig.instances[4]) {
      EXPECT_TRUE(fleet[i].Error.starts_with("host metrics connection failed: ")) << fleet[i].Error;
    } else {
      EXPECT_EQ(fleet[i].Error, "") << i;
      EXPECT_EQ(fleet[i].Platform, "linux") << i;
    }
  }
  EXPECT_LE(rig.shell->PeakExecs(), 3u);
  EXPECT_GE(rig.shell->PeakExecs(), 1u);

  // Three runs store while ten dashboards serve; the cache file is always
  // one whole written version.
  const std::string cache = rig.app->telemetry().hostSnapshotPath();
  ASSERT_FALSE(cache.empty());
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, reads = 0;
  // Reads at least once, however late it is scheduled.
  std::thread reader([&] {
    do {
      auto bytes = base::ReadFileLimited(cache, {.limit = kSnapshotFileLimit});
      if (!bytes) continue;
      hostSnapshotStore s;
      if (!base::FromJSON(base::AsString(*bytes), s)) torn++;
      reads++;
    } while (!done);
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; i++) {
    workers.emplace_back([&, i] { EXPECT_EQ(rig.Metrics(rig.instances[i]).value().Error, ""); });
  }
  std::atomic<int> served_all = 0;
  for (int i = 0; i < 10; i++) {
    workers.emplace_back([&] {
      auto dash = rig.Call("GetDashboard", "[]");
      if (!dash) return;
      auto doc = base::ParseJSON(*dash);
      if (doc && doc->Find("cached_metrics") && doc->Find("cached_metrics")->Items().size() == 9) {
        served_all++;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  // The nine good devices stay cached throughout: nothing drops them.
  EXPECT_EQ(served_all, 10);
}

}  // namespace
}  // namespace quarrix::desktop
