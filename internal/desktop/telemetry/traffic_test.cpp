/*
 * Checks the traffic history at three levels: merge on a history in memory with made-up samples
 * and times, loading and saving real files in a temporary directory, and whole App calls that
 * reach both. The App tests take their clock and samples from the fixture, so expected totals and
 * rates can be worked out by hand. Samples are set first, then a device is asked for, and the
 * result is compared with the returned view and often with the file read back. The last tests
 * cover writes that fail, shutdown and callers on several threads.
 */
#include "internal/desktop/telemetry/traffic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {

// Replaces where an App's traffic samples come from.
struct trafficTestPeer {
  static void set(App& a, trafficSampling s) { a.telemetry().trafficSources = std::move(s); }
};

namespace {

using namespace std::chrono_literals;
using admincore::TrafficSample;

const base::WallTime kT0 = base::ParseRFC3339("2026-12-17T10:00:00Z").value();

TrafficSample Sample(std::string source, uint64_t sent, uint64_t received = 0,
                     uint64_t disconnects = 0, int64_t active = 0) {
  TrafficSample s;
  s.Source = std::move(source);
  s.SentBytes = sent;
  s.ReceivedBytes = received;
  s.Disconnects = disconnects;
  s.Active = active;
  return s;
}

TrafficSample Dropped(std::string source, uint64_t disconnects, std::string at,
                      std::string reason) {
  TrafficSample s = Sample(std::move(source), 0, 0, disconnects);
  s.LastDisconnected = std::move(at);
  s.LastReason = std::move(reason);
  return s;
}

TrafficSample Started(std::string source, uint64_t sent, std::string since) {
  TrafficSample s = Sample(std::move(source), sent);
  s.Since = std::move(since);
  return s;
}

TEST(TrafficMerge, SampleSequences) {
  struct Step {
    base::Duration at;  // after kT0
    std::vector<TrafficSample> samples;
  };
  // The defaults fit one sampled call at kT0 that adds nothing, so a case names only what differs.
  struct Want {
    uint64_t sent = 0, received = 0, disconnects = 0;
    int64_t active = 0;
    bool sampled = true;
    bool rateReady = false;
    double sentRate = 0, receivedRate = 0;
    std::string since = "2026-12-17T10:00:00Z";
    std::string lastDisconnected, lastReason;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Want want;  // the view of the last step
  };
  // In the two-source case received goes from 3 to 10, so one second gives a rate of 7. The reset
  // case checkpoints at 100, ignores 40 and 70, and adds 30 at 130; its steps lie 30 seconds
  // apart, outside the rate window. In the unsampled case the empty step at 5s moves the base, so
  // 500 bytes over the last 5 seconds give 100; measured from the first step it would be 50. For
  // drops, "01.5Z" is later than "01Z" although it sorts first as text.
  const std::vector<Case> cases = {
      {"nothing sampled: an empty record, no rate",
       {{0s, {}}},
       {.sampled = false}},
      {"growth only, over two sources",
       {{0s, {Sample("a", 10, 1), Sample("b", 5, 2)}}, {1s, {Sample("a", 15, 1), Sample("b", 5, 9)}}},
       {.sent = 20, .received = 10, .rateReady = true, .sentRate = 5, .receivedRate = 7}},
      {"a counter reset adds nothing until it passes its checkpoint",
       {{0s, {Sample("a", 100)}}, {30s, {Sample("a", 40)}}, {60s, {Sample("a", 70)}},
        {90s, {Sample("a", 130)}}},
       {.sent = 130}},
      {"the same source twice in one call: the first counts",
       {{0s, {Sample("a", 10), Sample("a", 50)}}},
       {.sent = 10}},
      {"an empty source is ignored, yet the call was sampled",
       {{0s, {Sample("", 99, 99, 9, 3)}}},
       {}},
      {"active is this call's sum, not carried over",
       {{0s, {Sample("a", 0, 0, 0, 2), Sample("b", 0, 0, 0, 3)}}, {30s, {Sample("a", 0, 0, 0, 1)}}},
       {.active = 1}},
      {"an earlier source start moves since back",
       {{0s, {Started("a", 1, "2026-12-17T09:59:59.25Z")}}},
       {.sent = 1, .since = "2026-12-17T09:59:59.25Z"}},
      {"a fractional start after a whole-second since does not move it",
       {{0s, {Started("a", 1, "2026-12-17T10:00:00.5Z")}}},
       {.sent = 1}},
      {"an unreadable start time compares as text",
       {{0s, {Started("a", 1, "1999 sometime")}}},
       {.sent = 1, .since = "1999 sometime"}},
      {"the latest drop wins, compared as instants",
       {{0s, {Dropped("a", 1, "2026-12-17T10:00:01.5Z", "peer-ended")}},
        {30s, {Dropped("a", 1, "2026-12-17T10:00:01.5Z", "peer-ended"),
               Dropped("b", 2, "2026-12-17T10:00:01Z", "connection-reset")}}},
       {.disconnects = 3, .lastDisconnected = "2026-12-17T10:00:01.5Z",
        .lastReason = "peer-ended"}},
      {"a newer fractional drop replaces a whole-second one",
       {{0s, {Dropped("a", 1, "2026-12-17T10:00:01Z", "peer-ended"),
              Dropped("b", 1, "2026-12-17T10:00:01.5Z", "broken-pipe")}}},
       {.disconnects = 2, .lastDisconnected = "2026-12-17T10:00:01.5Z",
        .lastReason = "broken-pipe"}},
      {"rates over 5 seconds",
       {{0s, {Sample("a", 100, 50)}}, {5s, {Sample("a", 600, 300)}}},
       {.sent = 600, .received = 300, .rateReady = true, .sentRate = 100, .receivedRate = 50}},
      {"rates over a fraction of a second",
       {{0s, {Sample("a", 0)}}, {250ms, {Sample("a", 100)}}},
       {.sent = 100, .rateReady = true, .sentRate = 400}},
      {"20 seconds apart: no rate",
       {{0s, {Sample("a", 100)}}, {20s, {Sample("a", 600)}}},
       {.sent = 600}},
      {"the clock went back: no rate",
       {{5s, {Sample("a", 100)}}, {0s, {Sample("a", 600)}}},
       {.sent = 600, .since = "2026-12-17T10:00:05Z"}},
      {"an unsampled call gives no rate but moves the base",
       {{0s, {Sample("a", 100)}}, {5s, {}}, {10s, {Sample("a", 600)}}},
       {.sent = 600, .rateReady = true, .sentRate = 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deviceTrafficHistory h;
    // Starts as an error, so that a case without steps fails at the assertion instead of passing
    // unchecked.
    base::Result<DeviceTraffic> view = base::Error("no step");
    for (const Step& s : c.steps) view = h.merge("dev", s.samples, kT0 + s.at);
    ASSERT_TRUE(view) << view.error().Message();
    const Want& w = c.want;
    EXPECT_EQ(view->Instance, "dev");
    EXPECT_EQ(view->SentBytes, w.sent);
    EXPECT_EQ(view->ReceivedBytes, w.received);
    EXPECT_EQ(view->Disconnects, w.disconnects);
    EXPECT_EQ(view->Active, w.active);
    EXPECT_EQ(view->Sampled, w.sampled);
    EXPECT_EQ(view->RateReady, w.rateReady);
    EXPECT_DOUBLE_EQ(view->SentPerSecond, w.sentRate);
    EXPECT_DOUBLE_EQ(view->ReceivedPerSecond, w.receivedRate);
    EXPECT_EQ(view->Since, w.since);
    EXPECT_EQ(view->At, base::FormatRFC3339Nano(kT0 + c.steps.back().at));
    EXPECT_EQ(view->LastDisconnected, w.lastDisconnected);
    EXPECT_EQ(view->LastReason, w.lastReason);
    EXPECT_EQ(view->Scope, "local-controller-and-observed-cli-brokers");
    // The stored view must equal the returned one, since the file is written from the stored
    // record.
    EXPECT_EQ(h.Records->at("dev").View, *view);
  }
}

// Each console start is a new source "<pid>-<start>". Past the bound, the
// oldest source not reporting in the call gives up its checkpoint; a broker
// that reports in every call keeps its own however old it is.
TEST(TrafficMerge, ConsoleStartsPastTheSourceBound) {
  deviceTrafficHistory h;
  // Start 1 makes this broker older than the consoles, whose starts run from 1000 to 300000. Only
  // its presence in each call keeps it from being chosen for eviction.
  const TrafficSample broker = Sample("9-1", 5);
  ASSERT_TRUE(h.merge("dev", {Sample("odd source", 1), broker}, kT0));
  for (int start = 1; start <= 300; start++) {
    const std::string source = std::to_string(1000 + start) + "-" + std::to_string(start * 1000);
    // The record fills at start 254: the odd source, the broker and 254 consoles make 256. Start
    // 255 evicts the odd source, 256 evicts "1001-1000", and so on to start 300, which evicts
    // "1045-45000".
    auto view = h.merge("dev", {Sample(source, 10), broker}, kT0 + start * 1s);
    ASSERT_TRUE(view) << start << ": " << view.error().Message();
    // Evicted sources keep their share in the total. After the last start it is 1 + 5 + 3000 =
    // 3006; the broker's unchanged 5 counts once.
    EXPECT_EQ(view->SentBytes, 1u + 5u + 10u * static_cast<uint64_t>(start));
  }
  const auto& sources = h.Records->at("dev").Sources;
  EXPECT_EQ(sources.size(), kTrafficMaxSources);
  EXPECT_TRUE(sources.contains("9-1"));
  EXPECT_FALSE(sources.contains("odd source"));  // no start time: dropped first
  // 300 starts and the broker fill 256: the first 45 starts went.
  EXPECT_FALSE(sources.contains("1045-45000"));
  EXPECT_TRUE(sources.contains("1046-46000"));
  EXPECT_TRUE(sources.contains("1300-300000"));
}

TEST(TrafficMerge, DeviceBound) {
  deviceTrafficHistory h;
  for (size_t i = 0; i < kTrafficMaxDevices; i++) {
    ASSERT_TRUE(h.merge("dev-" + std::to_string(i), {}, kT0));
  }
  auto extra = h.merge("one-more", {Sample("a", 1)}, kT0);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "traffic device history limit reached");
  EXPECT_EQ(h.Records->size(), kTrafficMaxDevices);
  EXPECT_TRUE(h.merge("dev-7", {Sample("a", 1)}, kT0));  // known devices go on
}

// Gives a version 1 document with n devices named d0, d1 and so on. Views and sources are empty
// objects, which decode to their defaults.
std::string Records(size_t n) {
  std::string out = R"({"Version":1,"Records":{)";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ",";
    out += R"("d)" + std::to_string(i) + R"(":{"View":{},"Sources":{}})";
  }
  return out + "}}";
}

TEST(TrafficFile, LoadCases) {
  TempDir dir;
  const std::string path = dir / "connection-traffic.json";
  const std::string bound = "traffic history file is not private or exceeds its bound";
  const std::string invalid = "invalid traffic history";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: loads
    size_t records = 0;
  };
  // The device count is checked only after decoding, so 129 records give the invalid error, while
  // mode, file type and size are refused earlier with the bound error. In the 0640 case, 0640 &
  // 077 leaves 040. The large file is 26 bytes of valid JSON plus 2097152 spaces, which JSON
  // allows as white space, so size alone refuses it. The FIFO has no writer: an open that waited
  // for one would hang the test.
  const std::vector<Case> cases = {
      {"missing", [] {}, ""},
      {"version only", [&] { WriteMode(path, R"({"Version":1})"); }, ""},
      {"unknown members and other case",
       [&] {
         WriteMode(path, R"({"version":1,"records":{"d":{"view":{"SENT_BYTES":3},"sources":{}}},"x":[]})");
       },
       "", 1},
      {"128 records", [&] { WriteMode(path, Records(128)); }, "", 128},
      {"129 records", [&] { WriteMode(path, Records(129)); }, invalid},
      {"version 2", [&] { WriteMode(path, R"({"Version":2,"Records":{}})"); }, invalid},
      {"no version", [&] { WriteMode(path, R"({"Version":0,"Records":{}})"); }, invalid},
      {"null records", [&] { WriteMode(path, R"({"Version":1,"Records":null})"); }, invalid},
      {"not JSON", [&] { WriteMode(path, "{"); }, invalid},
      {"a negative counter", [&] { WriteMode(path, R"({"Records":{"d":{"Sources":{"s":{"Sent":-1}}}}})"); }, invalid},
      {"mode 0640", [&] { WriteMode(path, R"({"Version":1})", 0640); }, bound},
      {"a link to a private file",
       [&] {
         WriteMode(dir / "real.json", R"({"Version":1})");
         std::filesystem::create_symlink(dir / "real.json", path);
       },
       bound},
      {"a directory", [&] { std::filesystem::create_directory(path); }, bound},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, bound},
      {"over 2 MiB",
       [&] { WriteMode(path, R"({"Version":1,"Records":{}})" + std::string(kTrafficFileLimit, ' ')); },
       bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a link, a directory or a FIFO. For a link only the link goes,
    // not real.json.
    std::filesystem::remove_all(path);
    c.arrange();
    auto loaded = loadTrafficHistory(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      EXPECT_EQ(loaded->Version, 1);
      EXPECT_EQ(loaded->Records->size(), c.records);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message(), c.error);
    }
  }
  WriteMode(path, R"({"version":1,"records":{"d":{"view":{"SENT_BYTES":3},"sources":{}}}})");
  EXPECT_EQ(loadTrafficHistory(path)->Records->at("d").View.SentBytes, 3u);
}

// Field names outside, snake case inside the views, map members sorted, one
// compact line without a final line feed, mode 0600 whatever was there.
TEST(TrafficFile, WritesTheDocumentPrivately) {
  TempDir dir;
  const std::string path = dir / "connection-traffic.json";
  // The old file is readable by others, so a save that kept the mode of what it replaces would
  // fail the check for 0600.
  WriteMode(path, "old", 0644);
  deviceTrafficHistory h;
  TrafficSample s = Dropped("7-1", 1, "2026-12-17T10:00:01Z", "peer-ended");
  s.SentBytes = 3;
  // Merged before "aa", so the order in the file comes from the map and not from the calls.
  ASSERT_TRUE(h.merge("zz", {s}, kT0));
  ASSERT_TRUE(h.merge("aa", {}, kT0 + 1500ms));
  ASSERT_TRUE(saveTrafficHistory(path, h));
  // "aa" has no drop, so its last_reason and last_disconnected are left out, as is
  // persistence_error while false. Its since comes from the 1500ms merge and is written as 01.5Z,
  // without trailing zeros.
  EXPECT_EQ(
      ReadAll(path),
      R"({"Version":1,"Records":{"aa":{"View":{"rate_ready":false,"instance":"aa","sent_bytes":0,)"
      R"("received_bytes":0,"sent_per_second":0,"received_per_second":0,"active":0,"disconnects":0,)"
      R"("since":"2026-12-17T10:00:01.5Z","at":"2026-12-17T10:00:01.5Z",)"
      R"("scope":"local-controller-and-observed-cli-brokers","sampled":false},"Sources":{}},)"
      R"("zz":{"View":{"rate_ready":false,"instance":"zz","sent_bytes":3,"received_bytes":0,)"
      R"("sent_per_second":0,"received_per_second":0,"active":0,"disconnects":1,)"
      R"("since":"2026-12-17T10:00:00Z","at":"2026-12-17T10:00:00Z","last_reason":"peer-ended",)"
      R"("last_disconnected":"2026-12-17T10:00:01Z","scope":"local-controller-and-observed-cli-brokers",)"
      R"("sampled":true},"Sources":{"7-1":{"Sent":3,"Received":0,"Disconnects":1}}}}})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadTrafficHistory(path);
  ASSERT_TRUE(back);
  // Only Records are compared: the rate bases in previous and previousAt are not in the file.
  EXPECT_EQ(back->Records, h.Records);

  auto empty = saveTrafficHistory("", h);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "traffic history path unavailable");
}

// The App's side: the configuration, the samples from a seam, the file
// beside the configuration and a clock of the test's.
class TrafficAppTest : public ::testing::Test {
 protected:
  // Builds an App on the fixture's clock with three configured devices and the fake sources. The
  // clock and source callbacks hold this, so the App must go before the fixture does. The desktop
  // directory is made first, as the history file is normally written into it.
  std::unique_ptr<App> Make(std::string config_path, Hooks hooks = {}) {
    EXPECT_TRUE(CompilePatterns());
    std::filesystem::create_directories(dir / "desktop");
    auto app = App::NewAppWith({.configPath = std::move(config_path),
                                .now = [this] { return clock.load(); },
                                .hooks = std::move(hooks)});
    // EXPECT and a null result are used because ASSERT returns no value and so needs a void
    // function; the tests assert on the pointer.
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    if (!app) return nullptr;
    AppTestPeer::change(**app, [](DesktopConfig& c) {
      c.Connections = {Profile("dev-a"), Profile("dev-b"), Profile("dev-c")};
    });
    trafficTestPeer::set(**app, Sampling());
    return std::move(*app);
  }
  std::unique_ptr<App> Make() { return Make(config); }

  // This process's counters per device (source "1-1"), then the brokers'
  // samples for the asked device.
  trafficSampling Sampling() {
    // A device without an entry gives no sample, so its merge is skipped and no record appears for
    // it.
    return {.local = [this](std::string_view instance) -> std::optional<TrafficSample> {
              std::lock_guard l(mu);
              auto it = local.find(std::string(instance));
              if (it == local.end()) return std::nullopt;
              return it->second;
            },
            .sources = [this](const base::Context&, std::string_view instance) {
              std::lock_guard l(mu);
              std::vector<TrafficSample> out;
              if (auto it = local.find(std::string(instance)); it != local.end()) {
                out.push_back(it->second);
              }
              for (const TrafficSample& s : brokers) out.push_back(s);
              asked++;
              return out;
            }};
  }
  void SetLocal(const std::string& instance, TrafficSample s) {
    std::lock_guard l(mu);
    local[instance] = std::move(s);
  }
  std::string FilePath() const { return dir / "desktop/connection-traffic.json"; }

  // dir comes before config, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempDir dir;
  std::string config = dir / "desktop/config.json";
  std::atomic<base::WallTime> clock{kT0};
  std::mutex mu;
  std::map<std::string, TrafficSample> local;  // mu
  std::vector<TrafficSample> brokers;          // mu
  int asked = 0;                               // mu
};

TEST_F(TrafficAppTest, ViewsTotalsAndRates) {
  auto app = Make();
  ASSERT_TRUE(app);
  auto missing = app->telemetry().GetDeviceTraffic("dev-x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "device connection is not configured");
  EXPECT_EQ(asked, 0);  // refused before any source was asked

  SetLocal("dev-a", Sample("1-1", 100, 40, 1, 2));
  SetLocal("dev-b", Sample("1-1", 7));
  // 100 from this process and 50 from the broker give 150. The broker's earlier start becomes
  // since, and its Active of zero leaves 2.
  brokers = {Started("2-2", 50, "2026-12-17T09:00:00Z")};
  auto first = app->telemetry().GetDeviceTraffic("dev-a");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->SentBytes, 150u);
  EXPECT_EQ(first->ReceivedBytes, 40u);
  EXPECT_EQ(first->Active, 2);
  EXPECT_EQ(first->Since, "2026-12-17T09:00:00Z");
  EXPECT_TRUE(first->Sampled);
  EXPECT_FALSE(first->RateReady);
  EXPECT_FALSE(first->PersistenceError);

  // The other device's own counters went in too, and the file holds both.
  auto saved = loadTrafficHistory(FilePath());
  ASSERT_TRUE(saved);
  // dev-c has no local sample, so only two of the three configured devices have records.
  EXPECT_EQ(saved->Records->size(), 2u);
  EXPECT_EQ(saved->Records->at("dev-b").View.SentBytes, 7u);
  EXPECT_EQ(saved->Records->at("dev-a").View, *first);

  // 500 more bytes over 5 seconds give 100 per second; the broker stays at 50 and adds nothing.
  clock = kT0 + 5s;
  SetLocal("dev-a", Sample("1-1", 600, 40, 1, 1));
  auto second = app->telemetry().GetDeviceTraffic("dev-a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SentBytes, 650u);
  EXPECT_TRUE(second->RateReady);
  EXPECT_DOUBLE_EQ(second->SentPerSecond, 100);
  EXPECT_DOUBLE_EQ(second->ReceivedPerSecond, 0);

  // Nobody reports: totals stay, nothing is active, no rate.
  {
    std::lock_guard l(mu);
    local.clear();
    brokers.clear();
  }
  // One second later is well within the rate window, so the missing rate comes from the missing
  // samples alone.
  clock = kT0 + 6s;
  auto quiet = app->telemetry().GetDeviceTraffic("dev-a");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->SentBytes, 650u);
  EXPECT_EQ(quiet->Active, 0);
  EXPECT_FALSE(quiet->Sampled);
  EXPECT_FALSE(quiet->RateReady);
}

// A second console on the same file counts only what grew since the first
// wrote it; a restarted console is a new source that counts from zero.
TEST_F(TrafficAppTest, ASecondConsoleAddsOnlyGrowth) {
  brokers = {Sample("2-2", 50)};
  SetLocal("dev-a", Sample("1-1", 100));
  {
    auto first = Make();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->telemetry().GetDeviceTraffic("dev-a")->SentBytes, 150u);
  }
  // Against the stored checkpoints of 100 and 50, the samples 120 and 80 add 20 and 30, so 150
  // becomes 200. Without the file's checkpoints they would count in full.
  brokers = {Sample("2-2", 80)};
  SetLocal("dev-a", Sample("1-1", 120));
  auto second = Make();
  ASSERT_TRUE(second);
  auto view = second->telemetry().GetDeviceTraffic("dev-a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->SentBytes, 200u);
  EXPECT_FALSE(view->RateReady);  // rate bases are per process

  // A new identifier has no checkpoint, so its 5 counts in full even though "1-1" had reached 120.
  SetLocal("dev-a", Sample("3-3", 5));
  EXPECT_EQ(second->telemetry().GetDeviceTraffic("dev-a")->SentBytes, 205u);
}

// 300 console starts, each a source of its own, against one file.
TEST_F(TrafficAppTest, ThreeHundredStartsStillAnswer) {
  auto app = Make();
  ASSERT_TRUE(app);
  for (int start = 1; start <= 300; start++) {
    // One App with a new source identifier each time acts as a row of restarts. From start 257 on,
    // each call evicts the oldest checkpoint, but the total keeps its 2 bytes.
    SetLocal("dev-a", Sample(std::to_string(start) + "-" + std::to_string(start), 2));
    auto view = app->telemetry().GetDeviceTraffic("dev-a");
    ASSERT_TRUE(view) << start << ": " << view.error().Message();
    ASSERT_EQ(view->SentBytes, 2u * static_cast<uint64_t>(start));
  }
  EXPECT_EQ(loadTrafficHistory(FilePath())->Records->at("dev-a").Sources.size(),
            kTrafficMaxSources);
}

TEST_F(TrafficAppTest, BrokenFilesFailUntilRepaired) {
  SetLocal("dev-a", Sample("1-1", 9));
  // The content is valid, so the mode alone causes the refusal.
  WriteMode(FilePath(), R"({"Version":1,"Records":{}})", 0640);
  auto app = Make();
  ASSERT_TRUE(app);
  // The second round shows that a failed load is not kept: the file is read again and refused
  // again.
  for (int i = 0; i < 2; i++) {
    auto refused = app->telemetry().GetDeviceTraffic("dev-a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "traffic history file is not private or exceeds its bound");
  }
  ASSERT_EQ(::chmod(FilePath().c_str(), 0600), 0);
  auto repaired = app->telemetry().GetDeviceTraffic("dev-a");
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(repaired->SentBytes, 9u);
}

// A write that fails still returns the view; nothing is left behind.
TEST_F(TrafficAppTest, FailedWritesMarkTheView) {
  struct Case {
    const char* name;
    std::string configPath;
    std::function<void()> breakFile;
  };
  // The first path has no history file, so loading gives an empty history and only saving fails.
  // The second also starts without a file, but saves once before a directory takes its place.
  const std::vector<Case> cases = {
      // A directory nobody may write into, root included.
      {"read-only directory", "/proc/config.json", [] {}},
      {"a directory took the file's place", config,
       [this] {
         std::filesystem::remove(FilePath());
         std::filesystem::create_directories(FilePath() + "/taken");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(FilePath());
    SetLocal("dev-a", Sample("1-1", 9));
    auto app = Make(c.configPath);
    ASSERT_TRUE(app);
    // The history must be in memory before the file is broken; a directory found at load time
    // would give an error instead of a marked view.
    ASSERT_TRUE(app->telemetry().GetDeviceTraffic("dev-a"));  // loaded
    c.breakFile();
    SetLocal("dev-a", Sample("1-1", 12));
    auto view = app->telemetry().GetDeviceTraffic("dev-a");
    ASSERT_TRUE(view) << view.error().Message();
    // Memory goes on counting without the file: checkpoint 9 and sample 12 add 3 to the total of
    // 9.
    EXPECT_EQ(view->SentBytes, 12u);
    EXPECT_TRUE(view->PersistenceError);
    EXPECT_NE(base::ToJSON(*view).find(R"("persistence_error":true)"), std::string::npos);
    for (const auto& e : std::filesystem::directory_iterator(dir / "desktop")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".traffic-")) << e.path();
    }
  }
  std::filesystem::remove_all(FilePath());
}

// Shutdown merges this process's counters after the reuse pool has closed
// (its closing carriers count as drops) and writes; a console that never
// loaded the history writes nothing.
TEST_F(TrafficAppTest, ShutdownFlushesAfterThePoolClosed) {
  {
    auto idle = Make();
    ASSERT_TRUE(idle);
    // There is something to count, so a missing file shows that the flush stopped at the history
    // never loaded.
    SetLocal("dev-a", Sample("1-1", 9));
    idle->Shutdown(base::Context::Background());
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
  }
  Hooks hooks;
  // Changes the counters while the App shuts down. A flush that ran before this hook would save
  // dev-a with 9 bytes and no drop, and no record for dev-c.
  hooks.closeReusableConnections = [this](App&) {
    TrafficSample closed = Dropped("1-1", 1, "2026-12-17T10:00:09Z", "local-close");
    closed.SentBytes = 30;
    SetLocal("dev-a", closed);
    SetLocal("dev-c", Sample("1-1", 4));
  };
  auto app = Make(config, std::move(hooks));
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->telemetry().GetDeviceTraffic("dev-a"));
  app->Shutdown(base::Context::Background());
  auto saved = loadTrafficHistory(FilePath());
  ASSERT_TRUE(saved);
  const DeviceTraffic& a = saved->Records->at("dev-a").View;
  EXPECT_EQ(a.SentBytes, 30u);
  EXPECT_EQ(a.Disconnects, 1u);
  EXPECT_EQ(a.LastReason, "local-close");
  EXPECT_EQ(saved->Records->at("dev-c").View.SentBytes, 4u);
}

// Page calls on several threads beside a flush: every growth counted once.
TEST_F(TrafficAppTest, ConcurrentCallsCountOnce) {
  auto app = Make();
  ASSERT_TRUE(app);
  std::atomic<uint64_t> sent{0};
  // The local part stays the fixture's and is empty, so the flushes merge nothing but still write
  // the file.
  trafficSampling growing = Sampling();
  growing.sources = [&](const base::Context&, std::string_view) {
    // Each call gets a value of its own, 1 to 40. If 8 is merged before 7, 7 lies below the
    // checkpoint and adds nothing, so the total ends at the highest value given out.
    return std::vector<TrafficSample>{Sample("1-1", ++sent)};
  };
  trafficTestPeer::set(*app, growing);
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; i++) EXPECT_TRUE(app->telemetry().GetDeviceTraffic("dev-b"));
      app->telemetry().flushLocalTraffic();
    });
  }
  // Destroying a jthread joins it, so every call and flush has ended before the file is read.
  callers.clear();
  EXPECT_EQ(loadTrafficHistory(FilePath())->Records->at("dev-b").View.SentBytes, sent.load());
}

}  // namespace
}  // namespace quarrix::desktop
