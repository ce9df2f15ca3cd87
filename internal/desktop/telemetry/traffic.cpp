// Traffic history: per-source checkpoints turned into per-device totals,
// kept in connection-traffic.json beside the desktop configuration.
#include "internal/desktop/telemetry/traffic.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/admincore/broker.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/desktop/telemetry/telemetry.h"

namespace quarrix::desktop {
namespace {

constexpr auto kTrafficSourcesTimeout = std::chrono::milliseconds(650);
// The bound is exclusive: merges 19.9 seconds apart give a rate, merges exactly 20 seconds apart
// give none.
constexpr base::Duration kTrafficRateWindow = std::chrono::seconds(20);

base::Error notPrivate() {
  return base::Error("traffic history file is not private or exceeds its bound");
}
base::Error invalidHistory() { return base::Error("invalid traffic history"); }

// a is earlier than b. Times are compared as instants: with trailing zeros
// of the fraction dropped, "…:00.5Z" sorts before "…:00Z" as text. Text
// decides only when one of them does not parse.
bool trafficTimeBefore(std::string_view a, std::string_view b) {
  auto pa = base::ParseRFC3339(a);
  auto pb = base::ParseRFC3339(b);
  if (pa && pb) return *pa < *pb;
  // An empty time does not parse, so it comes here and sorts before any non-empty text. merge
  // relies on this: the first drop replaces an empty LastDisconnected, and a sample without a drop
  // never does.
  return a < b;
}

// Sort key of a source by its start: "<pid>-<start in Unix nanoseconds>".
// Identifiers of another form sort first, as the oldest.
std::tuple<bool, int64_t, std::string_view> trafficSourceAge(std::string_view id) {
  const size_t dash = id.rfind('-');
  if (dash != std::string_view::npos) {
    const std::string_view digits = id.substr(dash + 1);
    int64_t start = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    // The whole tail after the last dash must be one number that fits int64_t. "7-1" gives {true,
    // 1, "7-1"}; "7-1x", "7-" and an overflowing number give {false, 0, id}. The result views id,
    // so it must not outlive that string.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return {true, start, id};
    }
  }
  return {false, 0, id};
}

std::string trafficPath(const std::string& config_path) {
  return base::JoinPath(base::DirName(config_path), kTrafficFileName);
}

}  // namespace

// Records must be engaged, as it is dereferenced unchecked; decodeTrafficHistory refuses a null
// one, so a loaded history meets this. The history has no lock of its own: Telemetry calls this
// under trafficMu.
base::Result<DeviceTraffic> deviceTrafficHistory::merge(
    std::string_view instance, const std::vector<admincore::TrafficSample>& samples,
    base::WallTime now) {
  auto& records = *Records;
  const std::string key(instance);
  auto it = records.find(key);
  if (it == records.end()) {
    if (records.size() >= kTrafficMaxDevices) {
      return base::Error("traffic device history limit reached");
    }
    deviceTrafficRecord fresh;
    fresh.View.Instance = std::string(instance);
    fresh.View.Since = base::FormatRFC3339Nano(now);
    it = records.emplace(key, std::move(fresh)).first;
  }
  deviceTrafficRecord& record = it->second;
  DeviceTraffic& totals = record.View;
  // Active is a level, not a counter, so it restarts at zero and becomes the sum over this call's
  // samples.
  totals.Active = 0;

  std::set<std::string_view> present;
  // Filled from all samples before the main loop, so that making room for one new source cannot
  // evict another that comes later in the same call. That one would then be counted again from
  // zero.
  for (const admincore::TrafficSample& s : samples) present.insert(s.Source);
  std::set<std::string_view> taken;
  for (const admincore::TrafficSample& s : samples) {
    if (s.Source.empty() || !taken.insert(s.Source).second) continue;
    if (!s.Since.empty() && trafficTimeBefore(s.Since, totals.Since)) totals.Since = s.Since;
    auto found = record.Sources.find(s.Source);
    if (found == record.Sources.end()) {
      // Every console start is a new source. At the bound the oldest source
      // not reporting now gives up its checkpoint (its counts stay in the
      // totals). A live source that was silent in this call would count
      // again from zero should it come back.
      while (record.Sources.size() >= kTrafficMaxSources) {
        // Room is made in a loop because a loaded history may hold more sources than the bound:
        // decoding limits only the number of devices.
        auto oldest = record.Sources.end();
        for (auto c = record.Sources.begin(); c != record.Sources.end(); ++c) {
          if (present.contains(c->first)) continue;
          if (oldest == record.Sources.end() ||
              trafficSourceAge(c->first) < trafficSourceAge(oldest->first)) {
            oldest = c;
          }
        }
        if (oldest == record.Sources.end()) {
          return base::Error("traffic source history limit reached");
        }
        record.Sources.erase(oldest);
      }
      // The checkpoint starts at zero, so the source's whole count so far is added as growth.
      found = record.Sources.emplace(s.Source, trafficCheckpoint{}).first;
    }
    trafficCheckpoint& cp = found->second;
    const auto grow = [](uint64_t sample, uint64_t& checkpoint, uint64_t& total) {
      if (sample < checkpoint) return;  // a reset source adds nothing
      // With a checkpoint of 100, samples of 40 and 70 add nothing and leave it at 100; a later
      // 130 adds 30.
      total += sample - checkpoint;
      checkpoint = sample;
    };
    grow(s.SentBytes, cp.Sent, totals.SentBytes);
    grow(s.ReceivedBytes, cp.Received, totals.ReceivedBytes);
    grow(s.Disconnects, cp.Disconnects, totals.Disconnects);
    totals.Active += s.Active;
    if (trafficTimeBefore(totals.LastDisconnected, s.LastDisconnected)) {
      totals.LastDisconnected = s.LastDisconnected;
      totals.LastReason = s.LastReason;
    }
  }

  totals.At = base::FormatRFC3339Nano(now);
  totals.Scope = std::string(kTrafficScope);
  totals.Sampled = !samples.empty();
  totals.RateReady = false;
  totals.SentPerSecond = 0;
  totals.ReceivedPerSecond = 0;
  totals.PersistenceError = false;
  if (auto prev = previous.find(key); prev != previous.end() && totals.Sampled) {
    const base::Duration elapsed = now - previousAt[key];
    // A clock that stood still or went back gives zero or negative elapsed time, which would make
    // the division meaningless.
    if (elapsed > base::Duration::zero() && elapsed < kTrafficRateWindow) {
      const double seconds =
          static_cast<double>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
          1e9;
      const auto rate = [seconds](uint64_t total, uint64_t before) {
        return total >= before ? static_cast<double>(total - before) / seconds : 0.0;
      };
      totals.RateReady = true;
      totals.SentPerSecond = rate(totals.SentBytes, prev->second.Sent);
      totals.ReceivedPerSecond = rate(totals.ReceivedBytes, prev->second.Received);
    }
  }
  // The base moves even when nothing was sampled, so the next rate covers only the time since this
  // merge. No rate is made of disconnects, hence the zero.
  previous[key] = trafficCheckpoint{totals.SentBytes, totals.ReceivedBytes, 0};
  previousAt[key] = now;
  return totals;
}

base::Result<deviceTrafficHistory> decodeTrafficHistory(std::string_view text) {
  deviceTrafficHistory h;
  if (!base::FromJSON(text, h) || h.Version != 1 || !h.Records ||
      h.Records->size() > kTrafficMaxDevices) {
    return invalidHistory();
  }
  return h;
}

base::Result<deviceTrafficHistory> loadTrafficHistory(std::string_view path) {
  auto opened = base::OpenForRead(path, false);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrNotExist)) return deviceTrafficHistory{};
    if (base::Is(opened.error(), base::ErrSymlink)) return notPrivate();
    return opened.error();
  }
  // The checks use the opened result, not the path again, so they describe the file that is then
  // read. Any group or other permission bit refuses it: 0640 & 077 leaves 040.
  if (!opened->regular || (opened->mode & 077) != 0 || opened->size > kTrafficFileLimit) {
    return notPrivate();
  }
  auto data = base::ReadOpened(*opened, kTrafficFileLimit);
  if (!data) {
    // Grown past the bound since it was inspected.
    if (base::Is(data.error(), base::ErrTooLarge)) return notPrivate();
    return data.error();
  }
  return decodeTrafficHistory(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

base::Status saveTrafficHistory(std::string_view path, const deviceTrafficHistory& history) {
  if (path.empty()) return base::Error("traffic history path unavailable");
  // Mode 0600 is what loadTrafficHistory demands; with a group or other bit set, the next start
  // could not load the file.
  return base::WriteFileAtomic(path, base::AsBytes(base::ToJSON(history)),
                               {.mode = 0600, .sync_dir = false, .temp_prefix = ".traffic-"});
}

trafficSampling packageTrafficSampling() {
  return {
      .local = [](std::string_view instance) -> std::optional<admincore::TrafficSample> {
        admincore::Package* package = admincore::CurrentPackage();
        if (package == nullptr) return std::nullopt;
        return admincore::SampleTraffic(package->Traffic(), instance);
      },
      .sources = [](const base::Context& ctx,
                    std::string_view instance) -> std::vector<admincore::TrafficSample> {
        admincore::Package* package = admincore::CurrentPackage();
        if (package == nullptr) return {};
        return admincore::TrafficSources(ctx, package->Traffic(), instance);
      },
  };
}

base::Result<DeviceTraffic> Telemetry::GetDeviceTraffic(std::string instance) {
  const DesktopConfig cfg = core.GetConfig();
  const bool configured = std::ranges::any_of(
      cfg.Connections, [&](const DeviceConnection& c) { return c.Instance == instance; });
  if (!configured) return base::Error("device connection is not configured");
  std::vector<admincore::TrafficSample> samples;
  {
    // No lock of ours is held while the brokers are asked.
    auto [ask, cancel] = base::WithTimeout(base::Context::Background(), kTrafficSourcesTimeout);
    samples = trafficSources.sources(ask, instance);
    cancel();
  }

  // Two callers may merge in another order than they sampled. Growth still counts once: the older,
  // lower sample falls below the checkpoint.
  std::lock_guard lock(trafficMu);
  const std::string path = trafficPath(core.ConfigPath());
  // Loaded at the first call and kept. A failed load returns here with trafficHistory still empty,
  // so the next call reads the file again.
  if (!trafficHistory) trafficHistory = TRY(loadTrafficHistory(path));
  for (const DeviceConnection& c : cfg.Connections) {
    // The asked device gets its own merge below. Merging it here too would move its rate base to
    // this moment, and the rate would then be measured over almost no time.
    if (c.Instance == instance) continue;
    // Brings the other devices up to date with this process's counters;
    // what these merges give is not this call's concern.
    if (auto local = trafficSources.local(c.Instance)) {
      base::IgnoreError(trafficHistory->merge(c.Instance, {*local}, core.now()));
    }
  }
  DeviceTraffic view = TRY(trafficHistory->merge(instance, samples, core.now()));
  // The flag goes on the returned copy only; the stored record keeps false, so it is not written
  // to the file by a later save.
  if (!saveTrafficHistory(path, *trafficHistory)) view.PersistenceError = true;
  return view;
}

// Merges only this process's own counters, for every configured device, and asks no broker. What
// brokers counted meanwhile can still be added later: their checkpoints stay, and the next
// GetDeviceTraffic they report to adds the difference.
void Telemetry::flushLocalTraffic() {
  const DesktopConfig cfg = core.GetConfig();
  std::lock_guard lock(trafficMu);
  if (!trafficHistory) return;  // never loaded: nothing to read or write
  for (const DeviceConnection& c : cfg.Connections) {
    if (auto local = trafficSources.local(c.Instance)) {
      base::IgnoreError(trafficHistory->merge(c.Instance, {*local}, core.now()));
    }
  }
  base::IgnoreError(saveTrafficHistory(trafficPath(core.ConfigPath()), *trafficHistory));
}

}  // namespace quarrix::desktop
