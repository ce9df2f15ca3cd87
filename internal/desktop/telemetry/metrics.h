// Device and fleet metrics and the host snapshot cache: the steps shared by
// metrics.cpp, snapshot_cache.cpp and their tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/views.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/host/host_metrics.h"

namespace quarrix::desktop {

// The one operation collection needs of a device: run an argument list.
using hostMetricExecutor = std::function<admincore::ShellOutcome(
    const base::Context& ctx, const std::vector<std::string>& args, base::Reader* input,
    base::Writer* output, base::Writer* errors)>;

// Tries the collector of each candidate platform in turn. Never fails as a
// call: failures go, one per line, into the record's error.
DeviceMetrics collectHostMetrics(const base::Context& ctx, std::string_view instance,
                                 const std::vector<std::string>& candidates,
                                 std::string_view observer_url, const hostMetricExecutor& exec,
                                 const base::NowFunc& now);

// The platforms to try, from the device's granted file roots.
std::vector<std::string> metricCandidates(const std::vector<std::string>& file_roots);

// One recorded connection stage of a metrics run.
struct metricTiming {
  std::string Stage;
  int64_t DurationMillis = 0;
  int64_t SinceStartMillis = 0;
  static constexpr auto Fields() {
    using base::J;
    using T = metricTiming;
    return base::FieldList(J("stage", &T::Stage), J("duration_ms", &T::DurationMillis),
                           J("since_start_ms", &T::SinceStartMillis));
  }
  bool operator==(const metricTiming&) const = default;
};

// The timing file of a device's last run.
struct metricTimingFile {
  std::string Schema = "quarrix.metrics-timing/v1";
  std::string Instance;
  std::string At;
  int64_t ElapsedMillis = 0;
  std::string Result;
  std::vector<metricTiming> Stages;  // null when none was reported
  static constexpr auto Fields() {
    using base::J;
    using F = metricTimingFile;
    return base::FieldList(J("schema", &F::Schema), J("instance", &F::Instance), J("at", &F::At),
                           J("elapsed_ms", &F::ElapsedMillis), J("result", &F::Result),
                           J("stages", &F::Stages));
  }
};
inline constexpr size_t kMetricStageLimit = 32;

// The timing file's result marker for a run's error text.
std::string metricResult(std::string_view error);
// The file's text, or nothing when instance is not 32 lowercase hex digits
// or the admin state path is empty; written by the caller.
std::string metricTimingPath(std::string_view state_path, std::string_view instance);

// The stages one run has recorded. The trace callback holds it, not the
// run's frame: the device client may report from its own tasks after the
// run has returned, and such reports are dropped.
class metricStages : public std::enable_shared_from_this<metricStages> {
 public:
  using Emit = std::function<void(std::string_view stage)>;
  static std::shared_ptr<metricStages> Make(base::MonoTime start,
                                            std::function<base::MonoTime()> mono, Emit emit);
  // Records the report (up to 32) and emits it (always) while the run lasts.
  admincore::ConnectionTrace Trace();
  // Ends the run: later reports are ignored. The recorded stages.
  std::vector<metricTiming> Finish();

 private:
  metricStages(base::MonoTime start, std::function<base::MonoTime()> mono, Emit emit)
      : start_(start), mono_(std::move(mono)), emit_(std::move(emit)) {}
  void report(std::string_view stage, base::Duration elapsed);

  const base::MonoTime start_;
  const std::function<base::MonoTime()> mono_;
  const Emit emit_;
  std::mutex mu_;
  std::vector<metricTiming> stages_;  // mu_
  bool done_ = false;                 // mu_
};

// The cache file: one entry per device, under one admin identity.
struct hostSnapshot {
  std::string Subject;
  std::string PairingID;
  std::string Profile;
  DeviceMetrics Metrics;
  static constexpr auto Fields() {
    using base::J;
    using S = hostSnapshot;
    return base::FieldList(J("subject", &S::Subject), J("pairing_id", &S::PairingID),
                           J("profile", &S::Profile), J("metrics", &S::Metrics));
  }
};
struct hostSnapshotStore {
  static constexpr bool kJSONAllowUnknown = true;
  int64_t Version = 0;  // 1 in every store written
  std::string Identity;
  std::map<std::string, hostSnapshot> Entries;
  static constexpr auto Fields() {
    using base::J;
    using S = hostSnapshotStore;
    return base::FieldList(J("version", &S::Version), J("identity", &S::Identity),
                           J("entries", &S::Entries));
  }
};
inline constexpr size_t kSnapshotFileLimit = 1048576;
inline constexpr size_t kSnapshotEntryLimit = 512;
inline constexpr size_t kSnapshotMetricsLimit = 131072;

// The cache file beside the configuration for an admin state; empty when
// either path is empty.
std::string hostSnapshotPathFor(std::string_view config_path, std::string_view state_path);
// SHA-256 over the identity's namespace, subject, instance and bundle digest.
std::string snapshotIdentity(const admincore::IdentityView& identity);
// Anything unusable reads as an empty store under identity.
hostSnapshotStore readHostSnapshots(std::string_view path, std::string_view identity);
// Whether the entry still holds for the device as listed now.
bool snapshotMatches(const hostSnapshot& entry, const admincore::DeviceView& row,
                     base::WallTime now);
// The entries that still hold for rows, in row order and marked cached;
// the rest are dropped from the file.
std::vector<DeviceMetrics> serveHostSnapshots(std::string_view path, std::string_view identity,
                                              const std::vector<admincore::DeviceView>& rows,
                                              base::WallTime now);
// Keeps a successful record of device while it is still listed as it was
// collected; prunes what no longer holds and evicts the oldest past the
// bounds.
void storeHostSnapshot(std::string_view path, std::string_view identity,
                       const std::vector<admincore::DeviceView>& rows,
                       const admincore::DeviceView& device, const DeviceMetrics& metrics,
                       base::WallTime now);

}  // namespace quarrix::desktop
