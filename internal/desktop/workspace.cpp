/*
 * Switches the selected device and hands out clients and file locks for a named one. A switch
 * builds the new client, writes the file and only then replaces config and client in memory, so a
 * failure in either of the first two steps leaves the old pair in use. workspaceClient works on a
 * copy of the configuration and leaves the selection alone.
 */
#include <mutex>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/desktop/app.h"

namespace quarrix::desktop {
namespace {

// The result points into cfg.Connections, so it is good only while cfg lives and its list is
// unchanged; for the shared config that means while mu is held.
const DeviceConnection* findConnection(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

base::Error noProfile() { return base::Error("selected device has no connection profile"); }

}  // namespace

base::Status App::SwitchWorkspace(std::string instance) {
  // Held across building and writing, so the file and memory always agree.
  std::lock_guard lock(mu);
  if (findConnection(config, instance) == nullptr) return noProfile();
  DesktopConfig next = config;
  next.SelectedInstance = instance;
  admincore::Client built = TRY(admincore::New(next.adminConfig()));
  TRY(writeConfig(configPath, next));
  config = std::move(next);
  client = std::make_shared<const admincore::Client>(std::move(built));
  return base::Ok();
}

base::Status App::SetWorkspaceConnectionInterest(std::string instance, bool interested) {
  bool found;
  {
    std::lock_guard lock(mu);
    found = findConnection(config, instance) != nullptr;
  }
  if (!found) return noProfile();
  // The pool has locks of its own; none of ours is held here.
  if (admincore::Package* package = admincore::CurrentPackage()) {
    package->Pool().setDeviceInterest(instance, interested);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const admincore::Client>> App::workspaceClient(
    std::string_view instance) {
  if (instance.empty()) return base::Error("device instance is required");
  DesktopConfig copy = GetConfig();
  if (findConnection(copy, instance) == nullptr) return noProfile();
  // Only the copy's selection changes, so the client is built for this instance while the app
  // keeps its own selection.
  copy.SelectedInstance = std::string(instance);
  admincore::Client built = TRY(admincore::New(copy.adminConfig()));
  return std::make_shared<const admincore::Client>(std::move(built));
}

std::shared_ptr<RankedMutex> App::workspaceFileLock(std::string_view instance) {
  std::lock_guard lock(mu);
  // try_emplace leaves an existing entry as it is, so callers naming the same instance get the
  // same mutex. A new entry starts null and is filled before mu is released.
  auto [it, added] = workspaceFileMu.try_emplace(std::string(instance));
  if (added) it->second = std::make_shared<RankedMutex>(LockRank::kWorkspaceFile);
  return it->second;
}

}  // namespace quarrix::desktop
