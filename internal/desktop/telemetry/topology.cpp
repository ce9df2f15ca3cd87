// One refresh of the network view: the relays the paired devices use, their
// probes run eight at a time within the cycle's deadline, each result merged
// into the view and sent to the page as it arrives.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/admincore/startup.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/desktop/telemetry/network.h"

namespace quarrix::desktop {
namespace {

// Builds the network view in one pass and allows one cycle at a time, marked by networkCancel
// under core.mu. RefreshNetworkTopology copies the configuration, lays out pending nodes and
// links, then starts a thread per probe as probeSlots allows. Probes hand their results to merge,
// which alters the shared view under viewMu and sends a copy to the page. Once the threads are
// joined, whatever got no result is marked with the deadline error. Cancelling ends the cycle's
// context, while closing also waits for the cycle's cleanup.
std::optional<admincore::TrafficSample> sampleTraffic(const std::string& instance) {
  admincore::Package* pkg = admincore::CurrentPackage();
  if (pkg == nullptr) return std::nullopt;
  return admincore::SampleTraffic(pkg->Traffic(), instance);
}

// The probe slots of one cycle; a wait ends early when the cycle ends.
class probeSlots {
 public:
  explicit probeSlots(const base::Context& ctx)
      : ctx_(ctx), ended_(ctx.AfterFunc([this] {
          std::lock_guard l(mu_);
          done_ = true;
          cv_.notify_all();
        })) {}
  ~probeSlots() { ended_.Stop(); }
  bool take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_ || free_ > 0; });
    // A slot given back by a probe that the cycle's end stopped can wake us
    // before the end is noted here: ask the context itself.
    if (done_ || ctx_.Done()) return false;
    free_--;
    return true;
  }
  void give() {
    std::lock_guard l(mu_);
    free_++;
    cv_.notify_all();
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kNetworkProbeSlots;
  bool done_ = false;
  // Declared last so it is built last: the callback may run as soon as it is registered, and it
  // uses the mutex, condition and flag above.
  base::Context::AfterFuncHandle ended_;
};

}  // namespace

base::Result<NetworkTopology> Telemetry::RefreshNetworkTopology() {
  base::Context cycle;
  base::CancelFunc cancel;
  DesktopConfig cfg;
  int cursor = 0;
  {
    std::lock_guard lock(core.mu);
    // A cancelled cycle counts as busy until its cleanup has run, so a refresh right after a
    // cancel can still be refused.
    if (networkCancel || networkClosed || host.closedLocked()) {
      return base::Error("network-probe-busy-or-closed");
    }
    auto [c, k] = base::WithTimeout(core.context(), networkLimits.cycle);
    cycle = c;
    cancel = k;
    networkCancel = k;
    cfg = core.config;
    cursor = networkCursor;
    // Moves the starting device on by eight per cycle, so that devices a short cycle did not reach
    // come earlier in a later one.
    networkCursor = (networkCursor + 8) % 128;
  }
  // Set up before the first early return below, so a failed device listing also frees the cycle
  // and wakes closeNetworkTopology.
  base::ScopeExit finish([&] {
    cancel();
    std::lock_guard lock(core.mu);
    networkCancel.reset();
    networkEnded.notify_all();
  });

  NetworkTopology view{.Schema = std::string(kNetworkTopologySchema),
                       .StartedAt = networkTime(core.now())};
  NetworkNode local{
      .ID = "local", .Kind = "control", .Name = "This Mac", .AddressSource = "local-interface"};
  local.Addresses = localNetworkAddresses();
  // The local node must stay first: merge and the closing step reach it through front().
  view.Nodes.push_back(std::move(local));

  const std::vector<admincore::DeviceView> rows = TRY(core.devices());
  if (rows.size() > kMaxNetworkDevices) return base::Error("network-view-device-limit-128");

  const DeviceConnection top{
      .RelayURL = cfg.RelayURL, .RelayCA = cfg.RelayCA, .RelayServerName = cfg.RelayServerName};
  std::vector<DeviceConnection> profiles;
  std::map<std::string, DeviceConnection> relays;
  for (const admincore::DeviceView& d : rows) {
    // A device without a connection of its own uses the top-level relay. profiles gets one entry
    // per row, so both share an index.
    DeviceConnection p = top;
    for (const DeviceConnection& c : cfg.Connections) {
      if (c.Instance == d.Instance) {
        p = c;
        break;
      }
    }
    // Devices on the same relay share one node and one probe; the last such device's profile is
    // the one used.
    relays[networkRelayID(p)] = p;
    profiles.push_back(std::move(p));
  }
  // With no devices the configured relay is still probed. Otherwise it appears only if some device
  // uses it.
  if (relays.empty() && !cfg.RelayURL.empty()) relays[networkRelayID(top)] = top;

  for (const auto& [id, p] : relays) {
    view.Nodes.push_back(
        {.ID = id, .Kind = "relay", .Name = "Relay", .Relay = p.RelayURL, .Pending = true});
    view.Links->push_back({.Source = "local",
                           .Target = id,
                           .State = "unknown",
                           .Measurement = "local-to-relay-https"});
  }
  for (size_t i = 0; i < rows.size(); i++) {
    view.Nodes.push_back({.ID = rows[i].Instance,
                          .Kind = "agent",
                          .Name = rows[i].Subject,
                          .Instance = rows[i].Instance,
                          .Pending = true});
    view.Links->push_back({.Source = rows[i].Instance,
                           .Target = networkRelayID(profiles[i]),
                           .State = "unknown",
                           .Measurement = "agent-to-relay-https"});
  }

  std::mutex viewMu;
  // A copy whose lists later merges cannot change; an empty link list goes
  // out as null.
  auto progress = [&] {
    NetworkTopology copy = view;
    if (copy.Links->empty()) copy.Links.reset();
    auto doc = base::ParseJSON(base::ToJSON(copy));
    if (doc) core.emitNetworkProgress(cycle, *doc);
  };
  // No lock is needed yet, since no probe thread has started.
  progress();

  auto merge = [&](NetworkNode node, NetworkLink link) {
    if (node.CheckedAt.empty()) node.CheckedAt = networkTime(core.now());
    if (!node.PublicIP.empty() && node.AddressCheckedAt.empty()) {
      node.AddressCheckedAt = node.CheckedAt;
    }
    if (node.Kind == "agent") node.Traffic = sampleTraffic(node.Instance);
    // Held through progress(), so the copy is consistent and updates leave in the order they were
    // merged.
    std::lock_guard l(viewMu);
    for (NetworkNode& n : view.Nodes) {
      if (n.ID == node.ID) {
        n = node;
        break;
      }
    }
    for (NetworkLink& k : *view.Links) {
      if (k.Source == link.Source && k.Target == link.Target) {
        k = link;
        break;
      }
    }
    NetworkNode& self = view.Nodes.front();
    if (node.Kind == "relay" && self.PublicIP.empty()) {
      self.PublicIP = link.ObservedIP;
      self.AddressSource = "local-interface+relay-egress-observation";
      self.AddressCheckedAt = link.CheckedAt;
    }
    progress();
  };

  auto relayTask = [&](const DeviceConnection& p) {
    auto [node, link] = relayProbe ? relayProbe(cycle, p)
                                   : probeRelayHTTPS(cycle, p, core.now, networkLimits.relayProbe);
    // Owner notes are added to whatever the probe found, but the first public one becomes the
    // public address only if the probe gave none. cfg is this cycle's own copy, so no lock is
    // needed.
    if (auto note = cfg.RelayNetworkNotes.find(p.RelayURL); note != cfg.RelayNetworkNotes.end()) {
      for (const HostAddress& a : note->second.Addresses) {
        node.Addresses->push_back(a);
        if (node.PublicIP.empty() && a.Scope == "public") {
          node.PublicIP = a.Address;
          node.AddressSource = "owner-note";
          node.AddressCheckedAt = note->second.RecordedAt;
        }
      }
    }
    merge(std::move(node), std::move(link));
  };
  auto deviceTask = [&](size_t i) {
    auto [node, link] = deviceProbe ? deviceProbe(cycle, rows[i], profiles[i])
                                    : probeEndpointNetwork(cycle, rows[i], profiles[i]);
    merge(std::move(node), std::move(link));
  };

  {
    // Declared before the threads, so the slots outlive every thread that gives one back.
    probeSlots slots(cycle);
    std::vector<std::jthread> running;
    auto launch = [&](std::function<void()> task) {
      // Waits for a free slot on the calling thread. Once the cycle has ended, each remaining
      // launch returns at once and its node stays pending.
      if (!slots.take()) return;
      running.emplace_back([&slots, task = std::move(task)] {
        base::ScopeExit give([&] { slots.give(); });
        task();
      });
    };
    for (const auto& [id, p] : relays) launch([&relayTask, &p] { relayTask(p); });
    const size_t n = rows.size();
    for (size_t k = 0; k < n; k++) {
      // With 10 devices and cursor 8 the order is 8, 9, 0, 1 up to 7. With no devices the loop is
      // skipped, so there is no division by zero.
      const size_t i = (static_cast<size_t>(cursor) + k) % n;
      launch([&deviceTask, i] { deviceTask(i); });
    }
    for (std::jthread& t : running) t.join();
  }

  const std::string done = networkTime(core.now());
  // The threads are joined, so the view is read and changed without viewMu from here on.
  for (NetworkNode& n : view.Nodes) {
    if (n.Pending) {
      n.Pending = false;
      n.Error = "cycle-deadline";
    }
    // Sampled again so the counters belong to the end of the cycle, also for agents whose probe
    // never ran.
    if (n.Kind == "agent") n.Traffic = sampleTraffic(n.Instance);
  }
  for (NetworkLink& k : *view.Links) {
    // An empty check time marks a link that received no dated result.
    if (k.CheckedAt.empty()) {
      k.Error = "cycle-deadline";
      k.CheckedAt = done;
    }
  }
  view.CompletedAt = done;
  view.Nodes.front().CheckedAt = done;
  return view;
}

void Telemetry::CancelNetworkTopology() {
  // Only signals the end and does not wait; the running refresh clears networkCancel itself.
  std::lock_guard lock(core.mu);
  if (networkCancel) (*networkCancel)();
}

void Telemetry::closeNetworkTopology() {
  std::unique_lock lock(core.mu);
  networkClosed = true;
  if (networkCancel) (*networkCancel)();
  // The wait releases core.mu, which the refresh needs for its cleanup. networkClosed is set
  // first, so no new cycle can start in between.
  networkEnded.wait(lock, [this] { return !networkCancel; });
}

}  // namespace quarrix::desktop
