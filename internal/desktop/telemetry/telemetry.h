// Telemetry: device and fleet metrics, the host snapshot cache, traffic
// history, the network view with its probes and the owner's relay notes.
//
// Page rows: GetDeviceMetrics, GetFleetMetrics, GetDeviceTraffic,
// RefreshNetworkTopology, CancelNetworkTopology, SetRelayNetworkAddresses.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/desktop/core.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/telemetry/metrics.h"
#include "internal/desktop/telemetry/network.h"
#include "internal/desktop/telemetry/traffic.h"
#include "internal/desktop/workspace/records.h"

namespace quarrix::desktop {

class Telemetry {
 public:
  Telemetry(Core& core, Host& host, const AppOptions& opts);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Device and fleet metrics and the host snapshot cache (metrics.cpp,
  // snapshot_cache.cpp).
  DeviceMetrics GetDeviceMetrics(std::string instance);
  Listed<DeviceMetrics> GetFleetMetrics();
  DeviceMetrics deviceMetrics(const admincore::DeviceView& row);
  void rememberMetricTiming(std::string_view instance, base::MonoTime start,
                            std::vector<metricTiming> stages, std::string_view error);
  std::vector<DeviceMetrics> cachedHostSnapshots(const std::vector<admincore::DeviceView>& rows,
                                                 const admincore::IdentityView& identity);
  void rememberHostSnapshot(const admincore::DeviceView& device, const DeviceMetrics& metrics);
  std::string hostSnapshotPath();
  // Tests run the collectors through their own executor, given the run's
  // stage reporter; set while no run is going.
  using metricExecutorMaker =
      std::function<hostMetricExecutor(const std::string& instance, admincore::ConnectionTrace)>;
  void setMetricExecutorForTesting(metricExecutorMaker make) {
    metricExecutorForTesting = std::move(make);
  }
  void setMetricsTimeoutForTesting(base::Duration d) { metricsTimeout = d; }

  // Traffic history (traffic.cpp).
  base::Result<DeviceTraffic> GetDeviceTraffic(std::string instance);
  // Merges this process's counters and writes the history, when loaded.
  void flushLocalTraffic();

  // Network view, its probes and the owner's relay notes (topology.cpp,
  // network_probes.cpp, relay_notes.cpp).
  base::Result<NetworkTopology> RefreshNetworkTopology();
  void CancelNetworkTopology();
  // Refuses every later refresh, cancels the running one and waits until it
  // has ended (the shutdown).
  void closeNetworkTopology();
  base::Status SetRelayNetworkAddresses(std::string relay, std::string address_text);
  std::pair<NetworkNode, NetworkLink> probeEndpointNetwork(const base::Context& ctx,
                                                           const admincore::DeviceView& device,
                                                           const DeviceConnection& profile);

 private:
  friend struct NetworkTestPeer;
  friend struct trafficTestPeer;
  DeviceMetrics runDeviceMetrics(base::Context run, const admincore::DeviceView& row,
                                 const std::shared_ptr<const admincore::Client>& device,
                                 const std::shared_ptr<metricStages>& stages);

  Core& core;
  Host& host;
  RankedMutex snapshotMu{LockRank::kSnapshot};  // every read-modify-write of the cache file
  base::Duration metricsTimeout = std::chrono::seconds(25);
  metricExecutorMaker metricExecutorForTesting;

  RankedMutex trafficMu{LockRank::kTraffic};
  std::optional<deviceTrafficHistory> trafficHistory;  // trafficMu; loaded once
  trafficSampling trafficSources = packageTrafficSampling();  // set before any call

  std::optional<base::CancelFunc> networkCancel;  // core.mu; set while a cycle runs
  bool networkClosed = false;                     // core.mu
  std::condition_variable_any networkEnded;       // with core.mu; a cycle has ended
  int networkCursor = 0;                          // core.mu; 0 to 127
  NetworkLimits networkLimits;                    // set before the page runs
  // Tests put stand-ins for the probes here before the page runs.
  std::function<std::pair<NetworkNode, NetworkLink>(const base::Context&, const DeviceConnection&)>
      relayProbe;
  std::function<std::pair<NetworkNode, NetworkLink>(
      const base::Context&, const admincore::DeviceView&, const DeviceConnection&)>
      deviceProbe;
};

}  // namespace quarrix::desktop
