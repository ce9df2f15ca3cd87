// Per-device traffic totals that survive restarts of the console and of the
// brokers: for every device and counter source, the counter values already
// counted, so that only growth is added.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/traffic.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace quarrix::desktop {

inline constexpr std::string_view kTrafficFileName = "connection-traffic.json";
inline constexpr std::string_view kTrafficScope = "local-controller-and-observed-cli-brokers";
inline constexpr size_t kTrafficMaxDevices = 128;
inline constexpr size_t kTrafficMaxSources = 256;
inline constexpr size_t kTrafficFileLimit = 2097152;

// One device's traffic as the page shows it and the history file keeps it.
struct DeviceTraffic {
  bool RateReady = false;
  std::string Instance;
  uint64_t SentBytes = 0;
  uint64_t ReceivedBytes = 0;
  double SentPerSecond = 0;
  double ReceivedPerSecond = 0;
  int64_t Active = 0;
  uint64_t Disconnects = 0;
  std::string Since;
  std::string At;
  std::string LastReason;
  std::string LastDisconnected;
  std::string Scope;
  bool Sampled = false;
  bool PersistenceError = false;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using T = DeviceTraffic;
    return base::FieldList(
        J("rate_ready", &T::RateReady), J("instance", &T::Instance),
        J("sent_bytes", &T::SentBytes), J("received_bytes", &T::ReceivedBytes),
        J("sent_per_second", &T::SentPerSecond), J("received_per_second", &T::ReceivedPerSecond),
        J("active", &T::Active), J("disconnects", &T::Disconnects), J("since", &T::Since),
        J("at", &T::At), J("last_reason", &T::LastReason, kJSONOmitEmpty),
        J("last_disconnected", &T::LastDisconnected, kJSONOmitEmpty), J("scope", &T::Scope),
        J("sampled", &T::Sampled), J("persistence_error", &T::PersistenceError, kJSONOmitEmpty));
  }
  bool operator==(const DeviceTraffic&) const = default;
};

// The counter values of one source already included in the totals.
struct trafficCheckpoint {
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Disconnects = 0;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using base::J;
    using C = trafficCheckpoint;
    return base::FieldList(J("Sent", &C::Sent), J("Received", &C::Received),
                           J("Disconnects", &C::Disconnects));
  }
  bool operator==(const trafficCheckpoint&) const = default;
};

struct deviceTrafficRecord {
  DeviceTraffic View;  // its totals are the device's totals
  std::map<std::string, trafficCheckpoint> Sources;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using base::J;
    using R = deviceTrafficRecord;
    return base::FieldList(J("View", &R::View), J("Sources", &R::Sources));
  }
  bool operator==(const deviceTrafficRecord&) const = default;
};

// The history file's document; the rate bases live only in memory.
struct deviceTrafficHistory {
  int64_t Version = 1;
  // Engaged unless the file said null.
  std::optional<std::map<std::string, deviceTrafficRecord>> Records{std::in_place};
  // Per device, the totals and time of the last merge: the base of the
  // next rate.
  std::map<std::string, trafficCheckpoint> previous;
  std::map<std::string, base::WallTime> previousAt;

  static constexpr bool kJSONFoldCase = true;
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using H = deviceTrafficHistory;
    return base::FieldList(J("Version", &H::Version), J("Records", &H::Records));
  }

  // Adds the samples' growth to the device's record and returns its view.
  base::Result<DeviceTraffic> merge(std::string_view instance,
                                    const std::vector<admincore::TrafficSample>& samples,
                                    base::WallTime now);
};

// The history at path: empty when there is no file.
base::Result<deviceTrafficHistory> loadTrafficHistory(std::string_view path);
// The history decoded from the file's bytes.
base::Result<deviceTrafficHistory> decodeTrafficHistory(std::string_view text);
base::Status saveTrafficHistory(std::string_view path, const deviceTrafficHistory& history);

// Where the counters come from: this process's sample of a device, and every
// source's sample (this process's first, then the brokers'). Tests replace
// them.
struct trafficSampling {
  std::function<std::optional<admincore::TrafficSample>(std::string_view instance)> local;
  std::function<std::vector<admincore::TrafficSample>(const base::Context& ctx,
                                                      std::string_view instance)>
      sources;
};
// The device client package's counters and the user's brokers.
trafficSampling packageTrafficSampling();

}  // namespace quarrix::desktop
