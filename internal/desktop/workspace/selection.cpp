/*
 * Switches the selected device, builds clients for named devices, and closes shells and tunnels
 * when the workspace ends. The tables, the counters and the configuration are shared state guarded
 * by core.mu, and methods ending in Locked expect the caller to hold it. Closing copies the
 * handles under the lock and calls them after releasing it, because the tasks behind them need the
 * same lock to remove their entries.
 */
#include <mutex>
#include <set>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

// The result points into cfg and is good only while that configuration stays alive and unchanged.
const DeviceConnection* findConnection(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

base::Error noProfile() { return base::Error("selected device has no connection profile"); }

}  // namespace

base::Status Workspace::SwitchWorkspace(std::string instance) {
  // Held across building and writing, so the file and memory always agree.
  std::lock_guard lock(core.mu);
  if (findConnection(core.config, instance) == nullptr) return noProfile();
  DesktopConfig next = core.configToWriteLocked();
  next.SelectedInstance = instance;
  // Building the client and writing the file can both fail, so they come before any change in
  // memory. A failure in building leaves the file untouched as well.
  admincore::Client built = TRY(admincore::New(next.adminConfig()));
  TRY(writeConfig(core.ConfigPath(), next));
  core.config = std::move(next);
  // Work that already holds the former client shares its ownership and can finish with it after
  // the switch.
  core.client = std::make_shared<const admincore::Client>(std::move(built));
  return base::Ok();
}

base::Status Workspace::SetWorkspaceConnectionInterest(std::string instance, bool interested) {
  bool found;
  {
    std::lock_guard lock(core.mu);
    found = findConnection(core.config, instance) != nullptr;
  }
  if (!found) return noProfile();
  // The pool has locks of its own; none of ours is held here.
  if (admincore::Package* package = admincore::CurrentPackage()) {
    package->Pool().setDeviceInterest(instance, interested);
  }
  // Also the answer when there is no current package; the interest is then passed to nobody.
  return base::Ok();
}

base::Result<std::shared_ptr<const admincore::Client>> Workspace::workspaceClient(
    std::string_view instance) {
  if (instance.empty()) return base::Error("device instance is required");
  // The selection below is set on this copy only, so the client serves the named device while the
  // user's own choice stays as it is.
  DesktopConfig copy = core.GetConfig();
  if (findConnection(copy, instance) == nullptr) return noProfile();
  copy.SelectedInstance = std::string(instance);
  admincore::Client built = TRY(admincore::New(copy.adminConfig()));
  return std::make_shared<const admincore::Client>(std::move(built));
}

std::shared_ptr<RankedMutex> Workspace::workspaceFileLock(std::string_view instance) {
  std::lock_guard lock(core.mu);
  // A new key starts with a null pointer, filled in before the lock is released. Later callers for
  // that instance get the same mutex, which they lock themselves after core.mu is free again.
  auto [it, added] = workspaceFileMu.try_emplace(std::string(instance));
  if (added) it->second = std::make_shared<RankedMutex>(LockRank::kWorkspaceFile);
  return it->second;
}

Workspace::Workspace(Core& c, const AppOptions& opts)
    : core(c),
      shellOpenTimeout(opts.shellOpenTimeout),
      verifyTimeout(opts.verifyTimeout),
      presenceTimeout(opts.presenceTimeout) {}

// Each increase needs a matching decrease, or deviceWorkRunningLocked reports running work for
// good.
void Workspace::countFileWork(int64_t delta) {
  std::lock_guard lock(core.mu);
  workspaceFileActive += delta;
}

bool Workspace::deviceWorkRunningLocked() const {
  return !shells.empty() || !tunnels.empty() || startingTunnels > 0 || workspaceFileActive > 0;
}

const managedTunnel* Workspace::tunnelLocked(const std::string& id) const {
  auto it = tunnels.find(id);
  return it == tunnels.end() ? nullptr : &it->second;
}

const std::string* Workspace::tunnelInstanceLocked(const std::string& id) const {
  auto it = tunnelInstances.find(id);
  return it == tunnelInstances.end() ? nullptr : &it->second;
}

void Workspace::closeAll(bool only_own) {
  std::vector<shellHandle> open_shells;
  std::vector<managedTunnel> open_tunnels;
  std::set<std::string> closed_ids;
  {
    std::lock_guard lock(core.mu);
    // Set under the same lock as the copying below. A shell start tests this flag before it enters
    // the table, so none can slip in after the copy.
    if (!only_own) tablesClosed = true;
    for (auto& [id, h] : shells) {
      // The teardown ends only the entries whose tasks this object runs.
      if (!only_own || h.input) open_shells.push_back(h);
    }
    for (auto& [id, t] : tunnels) {
      if (only_own && !t.tunnel) continue;
      open_tunnels.push_back(t);
      closed_ids.insert(id);
    }
  }
  // Only asks the shells to end and doesn't wait; their own tasks take them out of the table.
  for (shellHandle& h : open_shells) {
    if (h.cancel) h.cancel();
    if (h.closeInput) h.closeInput();
  }
  if (only_own) {
    for (managedTunnel& t : open_tunnels) {
      if (t.Close) t.Close();
    }
    return;
  }
  closeTunnels(open_tunnels);
  // Openings still running end too; what they registered meanwhile closes.
  {
    std::unique_lock lock(core.mu);
    for (auto& [id, cancel] : openingTunnels) cancel();
    // Waiting releases core.mu, which lets the openings finish and register their tunnels.
    openingsDone.wait(lock, [this] { return startingTunnels == 0; });
    open_tunnels.clear();
    for (auto& [id, t] : tunnels) {
      // If a and b were closed in the first round and c was registered during the wait, only c is
      // closed now.
      if (!closed_ids.contains(id)) open_tunnels.push_back(t);
    }
  }
  closeTunnels(open_tunnels);
}

void Workspace::closeTunnels(const std::vector<managedTunnel>& open) {
  for (const managedTunnel& t : open) {
    // Closed directly, even when already stopped: an owner forward's Close
    // returns only once it has ended.
    if (t.tunnel) {
      base::IgnoreError(t.tunnel->Close());
    } else if (t.Close) {
      t.Close();
    }
  }
}

void Workspace::registerShell(const std::string& id, shellHandle h) {
  std::lock_guard lock(core.mu);
  shells[id] = std::move(h);
}

void Workspace::registerTunnel(const std::string& id, managedTunnel t) {
  std::lock_guard lock(core.mu);
  tunnels[id] = std::move(t);
}

}  // namespace quarrix::desktop
