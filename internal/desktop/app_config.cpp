#include <mutex>

#include "internal/desktop/core.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {
namespace {

// Members that other features own; the page's save cannot change them. The
// labels belong to the label methods: a save of an older copy keeps the
// labels changed since.
void CopyOwned(const DesktopConfig& from, DesktopConfig& to) {
  to.DeviceLabels = from.DeviceLabels;
  to.AIAuthorization = from.AIAuthorization;
  to.AI = from.AI;
  to.AIProviders = from.AIProviders;
  to.AISelections = from.AISelections;
  to.Checks = from.Checks;
  to.CheckStates = from.CheckStates;
  to.NativeSSHAliases = from.NativeSSHAliases;
  to.RelayNetworkNotes = from.RelayNetworkNotes;
}

// The record without the members a settings change may touch.
DesktopConfig DeviceMembers(DesktopConfig c) {
  c.SessionIdleMinutes = 0;
  c.ConnectionIdleMinutes = 0;
  c.TransportMode.clear();
  c.RelayInterface.clear();
  c.RelayAddressOverrides.clear();
  c.Language.clear();
  c.AI = {};
  c.DeviceLabels.clear();
  c.Checks.clear();
  c.CheckStates.clear();
  return c;
}

// An empty list given as [] differs from one left out; lists with members
// compare by their members.
bool SameEmptyLists(const DesktopConfig& a, const DesktopConfig& b) {
  auto same = [](bool a_empty, bool b_empty, bool a_given, bool b_given) {
    return !(a_empty && b_empty) || a_given == b_given;
  };
  return same(a.P2PSTUN.empty(), b.P2PSTUN.empty(), a.emptyListsGiven.P2PSTUN,
              b.emptyListsGiven.P2PSTUN) &&
         same(a.Connections.empty(), b.Connections.empty(), a.emptyListsGiven.Connections,
              b.emptyListsGiven.Connections);
}

bool ClientSettingsDiffer(const DesktopConfig& a, const DesktopConfig& b) {
  return a.SessionIdleMinutes != b.SessionIdleMinutes ||
         a.ConnectionIdleMinutes != b.ConnectionIdleMinutes || a.TransportMode != b.TransportMode ||
         a.RelayInterface != b.RelayInterface || a.RelayAddressOverrides != b.RelayAddressOverrides;
}

}  // namespace

DesktopConfig Core::GetConfig() {
  std::lock_guard lock(mu);
  return config;
}

std::string Core::ownerSSHUser(std::string_view instance) {
  std::lock_guard lock(mu);
  for (const DeviceConnection& c : config.Connections) {
    if (c.Instance == instance) return c.OwnerUser();
  }
  return "root";
}

void Core::adoptFileConnectionsLocked(DesktopConfig& next) {
  if (!adoptConnectionsBeyond) return;
  // Only a file that decodes and validates is trusted for its devices.
  base::Result<DesktopConfig> file = readConfigFile(configPath, DesktopConfig{});
  if (!file) return;
  for (const DeviceConnection& c : file->Connections) {
    if (adoptConnectionsBeyond->contains(c.Instance)) continue;
    bool held = false;
    for (const DeviceConnection& h : next.Connections) held = held || h.Instance == c.Instance;
    if (!held) next.Connections.push_back(c);
  }
  if (next.SelectedInstance.empty() && !next.Connections.empty()) {
    next.SelectedInstance = next.Connections[0].Instance;
  }
}

DesktopConfig Core::configToWriteLocked() {
  DesktopConfig next = config;
  adoptFileConnectionsLocked(next);
  return next;
}

base::Status Core::updateConfig(const std::function<base::Status(DesktopConfig&)>& change) {
  return updateConfig(change, {});
}

base::Status Core::updateConfig(const std::function<base::Status(DesktopConfig&)>& change,
                                const ConfigUpdate& how) {
  std::lock_guard lock(mu);
  DesktopConfig next = configToWriteLocked();
  TRY(change(next));
  base::Status written = writeConfig(configPath, next);
  if (!written && !how.keepOnFailure) return written;
  if (how.settled) how.settled(next, written);
  config = std::move(next);
  externalAIEnabled.store(config.AIAuthorization.Enabled);
  return written;
}

base::Status Core::SaveConfig(DesktopConfig next) {
  // Saves wait for each other; only a running installation refuses one.
  std::lock_guard saving(saveMu);
  std::unique_lock onboarding(onboardingMu, std::try_to_lock);
  if (!onboarding.owns_lock()) {
    return base::Error("finish device installation before changing settings");
  }
  TRY(validateDesktopConfig(next));
  auto built = admincore::New(next.adminConfig());
  if (!built) return built.error();
  auto fresh = std::make_shared<const admincore::Client>(std::move(*built));

  std::unique_lock lock(mu);
  CopyOwned(config, next);
  // Deep equality, in which an absent list differs from an empty one.
  if (DeviceMembers(config) == DeviceMembers(next) && SameEmptyLists(config, next)) {
    TRY(writeConfig(configPath, next));
    if (ClientSettingsDiffer(config, next)) {
      client = fresh;
      verification.clear();
    }
    verificationGeneration++;
    config = std::move(next);
    return base::Ok();
  }

  lock.unlock();
  std::unique_lock transfer(transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) {
    return base::Error("cannot change device configuration during a file transfer");
  }
  lock.lock();
  if (deviceWork.runningLocked && deviceWork.runningLocked()) {
    return base::Error(
        "finish active file, Shell and Tunnel operations before changing device configuration");
  }
  CopyOwned(config, next);
  TRY(desktopSSHConfig(next).ValidateSSHAliases());
  TRY(writeConfig(configPath, next));
  std::function<void()> close_sessions;
  if (deviceWork.takeSessionsLocked) close_sessions = deviceWork.takeSessionsLocked();
  config = std::move(next);
  client = fresh;
  verification.clear();
  verificationGeneration++;
  DesktopConfig installed = config;
  lock.unlock();
  // Owner access re-derives its file modes and sessions close with no lock
  // held: both may take the main lock themselves.
  if (hooks_.syncOwnerFileModes) hooks_.syncOwnerFileModes(app_, installed);
  if (close_sessions) close_sessions();
  return base::Ok();
}

}  // namespace quarrix::desktop
