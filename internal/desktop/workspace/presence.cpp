/*
 * Reports how devices can be reached, from three sources. GetFleetPresence asks about the paired
 * devices live under a shared deadline, GetConnectionStates builds a client for each profile and
 * reads its state, and GetConnectionEvidence joins the stored verifications with the pool's cached
 * ones. A device that cannot be asked still gets a fleet row with a reason, but is left out of the
 * connection states.
 */
#include <mutex>
#include <semaphore>
#include <thread>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/desktop/workspace/internal.h"
#include "internal/transport/egress/egress.h"

namespace quarrix::desktop {
namespace {

constexpr int kPresenceSlots = 4;

}  // namespace

Listed<DevicePresence> Workspace::GetFleetPresence() {
  std::shared_ptr<const admincore::Client> c = core.currentClient();
  auto listed = core.devicesOf(*c);
  if (!listed) {
    // A failed listing is answered as one row without an instance, so it can be told from a fleet
    // with no devices.
    DevicePresence p;
    p.State = "unknown";
    p.ReasonCode = "local-identity-unavailable";
    p.Error = "local inventory unavailable";
    return std::vector<DevicePresence>{p};
  }
  // One deadline for the whole call, however many devices answer slowly.
  auto [pctx, cancel] = base::WithTimeout(core.context(), presenceTimeout);
  const std::string checked = base::FormatRFC3339(core.now());
  std::vector<DevicePresence> out;
  struct asked {
    size_t index;
    std::shared_ptr<const admincore::Client> client;
    std::shared_ptr<admincore::PresenceObserver> observer;
  };
  std::vector<asked> queue;
  std::map<std::string, std::shared_ptr<admincore::PresenceObserver>> observers;
  for (const admincore::DeviceView& d : *listed) {
    DevicePresence p;
    p.Instance = d.Instance;
    p.State = "unknown";
    p.CheckedAt = checked;
    // An index and not a pointer, because out may move its rows as it grows.
    const size_t index = out.size();
    out.push_back(p);
    if (d.Status != "paired") {
      out[index].ReasonCode = "not-paired";
      continue;
    }
    auto dc = core.clientForDevice(d.Instance);
    if (!dc) {
      out[index].ReasonCode = "not-configured";
      continue;
    }
    // Devices with the same key share one observer: keys A, A and B need two observers for three
    // devices.
    auto& shared = observers[(*dc)->PresenceTransportKey()];
    if (!shared) {
      auto made = (*dc)->NewPresenceObserver();
      if (!made) {
        out[index].ReasonCode = "presence-config-error";
        continue;
      }
      shared = *made;
    }
    queue.push_back({index, *dc, shared});
  }
  std::counting_semaphore<kPresenceSlots> slots(kPresenceSlots);
  {
    // The threads are joined when this block ends, so none still uses an observer or the context
    // when both are shut down below. Each writes only its own row of out, which has stopped
    // growing, so no lock is needed.
    std::vector<std::jthread> asking;
    asking.reserve(queue.size());
    for (const asked& a : queue) {
      asking.emplace_back([&slots, &out, &a, pctx = pctx] {
        // Four ask at a time. The deadline runs on during this wait, so a device that gets its
        // slot late has only what is left of it.
        slots.acquire();
        const admincore::PresenceObservation o = a.client->ObservePresence(pctx, a.observer.get());
        DevicePresence& p = out[a.index];
        p.State = o.State;
        p.CheckedAt = o.CheckedAt;
        p.LastSeenAt = o.LastSeenAt;
        p.ReasonCode = o.ReasonCode;
        p.Error = o.Error;
        slots.release();
      });
    }
  }
  for (auto& [key, observer] : observers) observer->Close();
  cancel();
  return out;
}

std::map<std::string, admincore::ConnectionState> Workspace::GetConnectionStates() {
  DesktopConfig copy = core.GetConfig();
  std::map<std::string, admincore::ConnectionState> out;
  for (const DeviceConnection& p : copy.Connections) {
    // One private copy is pointed at each profile in turn; the app's own selection does not
    // change.
    copy.SelectedInstance = p.Instance;
    auto built = admincore::New(copy.adminConfig());
    // A profile that gives no client is left out of the map and does not stop the others.
    if (!built) continue;
    out[p.Instance] = built->ObserveConnectionState();
  }
  return out;
}

std::map<std::string, admincore::Verification> Workspace::GetConnectionEvidence() {
  std::map<std::string, admincore::Verification> merged;
  {
    std::lock_guard lock(core.mu);
    // Copied so that core.mu is free again before the pool, which has its own locks, is asked.
    merged = core.verification;
  }
  std::map<std::string, admincore::Verification> pooled;
  if (admincore::Package* package = admincore::CurrentPackage()) {
    pooled = package->Pool().cachedEvidence(core.now());
  }
  for (auto& [instance, cached] : pooled) {
    auto it = merged.find(instance);
    // Text order is time order for these timestamps; a tie goes to the pool.
    if (it == merged.end() || cached.CheckedAt >= it->second.CheckedAt) {
      merged[instance] = std::move(cached);
    }
  }
  return merged;
}

base::Result<Listed<transport::egress::Interface>> Workspace::GetRelayInterfaces() {
  return Listed<transport::egress::Interface>(TRY(transport::egress::Interfaces()));
}

}  // namespace quarrix::desktop
