/*
 * Opens, tracks and stops TCP tunnels to devices. Every start ends in startTunnelOpening, which
 * checks duration and settings, opens the tunnel and files it under a fresh id. A spawned task
 * then waits for the tunnel's end, removes its entries and emits the closed event; StopTunnel only
 * closes the tunnel and leaves that clean-up to the task. The tables, the count of openings and
 * tablesClosed are used under core.mu.
 */
#include <atomic>
#include <mutex>

#include "internal/desktop/workspace/internal.h"
#include "internal/ownerssh/forward.h"

namespace quarrix::desktop {
namespace {

// A device's settings that decide how its tunnels are made.
struct tunnelSettings {
  bool owner = false;
  bool tunnels = false;
  std::string alias;
  std::string user;
};

// Also answers for an instance without a connection entry: "box1" then gets the alias "box1" and
// the user "root", as it does when the entry leaves those fields empty. The result holds copies,
// so callers may pass a temporary config.
tunnelSettings settingsFor(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* conn = nullptr;
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) {
      conn = &c;
      break;
    }
  }
  tunnelSettings s;
  s.owner = deviceOwnerMode(cfg, instance);
  s.tunnels = deviceTunnelPermission(cfg, instance);
  s.alias = conn && !conn->OwnerHostAlias.empty() ? conn->OwnerHostAlias : std::string(instance);
  s.user = conn && !conn->OwnerSSHUser.empty() ? conn->OwnerSSHUser : "root";
  return s;
}

base::Error tunnelsOff() { return base::Error("TCP Tunnel is disabled for this device in Settings"); }

}  // namespace

base::Result<TunnelOpened> Workspace::StartTunnel(std::string listen, std::string target,
                                            int64_t minutes) {
  return startTunnelOpening(core.context(), "", core.currentClient(), std::move(listen), minutes,
                            std::move(target));
}

base::Result<TunnelOpened> Workspace::StartTunnelForDevice(std::string instance, std::string listen,
                                                     std::string target, int64_t minutes) {
  // Asked before a client is fetched, so a device with tunnels switched off costs no further work.
  if (!settingsFor(core.GetConfig(), instance).tunnels) return tunnelsOff();
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  return startTunnelOpening(core.context(), std::move(instance), std::move(c), std::move(listen), minutes,
                            std::move(target));
}

base::Result<TunnelOpened> Workspace::startTunnelOpening(const base::Context& caller,
                                                   std::string instance,
                                                   std::shared_ptr<const admincore::Client> c,
                                                   std::string listen, int64_t minutes,
                                                   std::string target) {
  if (minutes < 1 || minutes > 30) return base::Error("tunnel duration must be 1 to 30 minutes");
  const std::string id = TRY(desktopID());
  // Filled in before the settings are read, so the switch, the guard and the events all use the
  // real instance name.
  if (instance.empty()) instance = c->Config().AgentInstance;
  const tunnelSettings settings = settingsFor(core.GetConfig(), instance);
  // The device's switch holds however the tunnel is asked for.
  if (!settings.tunnels) return tunnelsOff();
  ownerssh::ForwardOptions opts;
  opts.Enabled = settings.owner;
  opts.HostAlias = settings.alias;
  opts.User = settings.user;
  // Compares the settings of the moment with those the tunnel was opened with, so switching
  // tunnels off or changing the alias or user makes it fail. It captures copies because it may be
  // called after this function has returned.
  opts.Guard = [this, instance, alias = settings.alias, user = settings.user]() -> base::Status {
    const tunnelSettings current = settingsFor(core.GetConfig(), instance);
    if (!current.owner || !current.tunnels || current.alias != alias || current.user != user) {
      return base::Error("owner-forward-settings-changed");
    }
    return base::Ok();
  };
  // The tunnel outlives the call; the caller's end counts only while opening.
  auto [tctx, tcancel] = base::WithCancel(core.context());
  {
    // The closed check and the registration share one lock, so an opening is either refused or
    // visible in openingTunnels, where its cancel can be found.
    std::lock_guard lock(core.mu);
    if (tablesClosed) {
      tcancel();
      return base::Error(std::string(kWorkspaceClosed));
    }
    startingTunnels++;
    openingTunnels[id] = tcancel;
  }
  // Ties the caller's end to the opening alone. Stop below cuts the tie again; without it, a
  // caller that ends later would take the running tunnel down.
  auto link = caller.AfterFunc([cancel = tcancel] { cancel(); });
  auto started = ownerssh::StartTunnel(tctx, *c, listen, target, std::chrono::minutes(minutes), opts);
  link.Stop();
  base::Status outcome = base::Ok();
  std::shared_ptr<admincore::ManagedTunnel> tunnel;
  if (!started) {
    outcome = started.error();
  } else {
    tunnel = std::move(*started);
    // The caller may have ended just as the start succeeded. The tunnel is then closed and waited
    // for, and the caller's error is returned.
    if (auto ended = caller.Err()) {
      base::IgnoreError(tunnel->Close());
      base::IgnoreError(tunnel->Wait());
      tunnel.reset();
      outcome = *ended;
    }
  }
  if (!outcome) tcancel();
  // Shared by all copies of the table entry, so whichever side stops the tunnel first is seen by
  // the other.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(core.mu);
    // The opening is taken off and the finished tunnel filed in one locked step, so whoever waits
    // on openingsDone never finds it in neither table.
    startingTunnels--;
    openingTunnels.erase(id);
    openingsDone.notify_all();
    if (outcome) {
      tunnels[id] = managedTunnel{.Close =
                                      [tunnel, stopped] {
                                        if (!stopped->exchange(true)) {
                                          base::IgnoreError(tunnel->Close());
                                        }
                                      },
                                  .tunnel = tunnel,
                                  .stopped = stopped};
      tunnelInstances[id] = instance;
    }
  }
  if (!outcome) return outcome.error();

  const admincore::TunnelInfo info = tunnel->Info();
  TunnelOpened opened{info.Mode, id, instance, info.Listen, info.Target};
  // Emitted before the waiting task starts, so for one id the opened event comes ahead of the
  // closed one.
  core.emit(kEventTunnelOpened, opened);
  core.spawn([this, tunnel, id, instance, cancel = tcancel] {
    // Entries go before the closed event is sent, so a listener that looks up the id then no
    // longer finds it. The context is cancelled last, once the tunnel is over.
    base::Status end = tunnel->Wait();
    {
      std::lock_guard lock(core.mu);
      tunnels.erase(id);
      tunnelInstances.erase(id);
    }
    if (seams_.tunnelEnded) seams_.tunnelEnded(id);
    core.emit(kEventTunnelClosed, TunnelClosed{id, instance, end ? "" : end.error().Message()});
    cancel();
  });
  return opened;
}

base::Status Workspace::StopTunnel(std::string id) {
  managedTunnel t;
  {
    std::lock_guard lock(core.mu);
    auto it = tunnels.find(id);
    // An unknown id is a success: the tunnel may have ended by itself and been removed already.
    if (it == tunnels.end()) return base::Ok();
    // Copied so that closing happens outside core.mu, which the waiting task needs to remove the
    // entry.
    t = it->second;
  }
  if (!t.tunnel) {
    if (t.Close) t.Close();
    return base::Ok();
  }
  // A tunnel already closed stays a success, however often it is stopped.
  if (t.stopped && t.stopped->exchange(true)) return base::Ok();
  base::Status closed = t.tunnel->Close();
  // The tunnel ended on its own between the lookup and the close, which is what the caller asked
  // for.
  if (!closed && base::Is(closed.error(), base::ErrClosed)) return base::Ok();
  return closed;
}

base::Result<TunnelOpened> Workspace::startOwnerSSHTunnel(std::string instance) {
  TRY(core.ownerAccess(instance));
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  // Port 0 has the system pick a free port on the loopback interface.
  return startTunnelOpening(core.context(), std::move(instance), std::move(c), "127.0.0.1:0",
                            kOwnerTunnelMinutes, std::string(kOwnerSSHTarget));
}

}  // namespace quarrix::desktop
