/*
 * Keeps the console's configuration and current device client under mu, and serves the rest of the
 * program with per-device clients, event delivery, background threads and an activity count.
 * load() puts the file's settings over the defaults and builds the first client; later callers
 * take a copy of the configuration or of the client pointer and work on it with mu released.
 * beginActivity and sealForUpdate meet on updateActivity.mu, so an update seals the console only
 * while the count is zero, and new activities are then refused. The destructor blocks until the
 * spawned threads have ended, because they use this object.
 */
#include "internal/desktop/core.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/desktop/steps.h"
#include "internal/node/store.h"
#include "internal/state/state.h"

namespace quarrix::desktop {

base::Result<DesktopConfig> defaultDesktopConfig() {
  admincore::Config def = TRY(admincore::DefaultConfig());
  DesktopConfig cfg;
  cfg.Language = "system";
  cfg.StatePath = def.StatePath;
  cfg.KeyDir = def.KeyDir;
  cfg.KeyStore = def.KeyStore;
  return cfg;
}

// Callable options left unset fall back to the system clock, the monotonic clock and the node key
// store. The fields are moved out of opts, so the caller must not read them afterwards.
Core::Core(App& app, AppOptions& opts)
    : now(opts.now ? std::move(opts.now) : base::SystemNow()),
      monoNow(opts.monoNow ? std::move(opts.monoNow) : [] { return base::MonoClock::now(); }),
      app_(app),
      updateTrial(std::move(opts.updateTrial)),
      configPath(std::move(opts.configPath)),
      home(std::move(opts.home)),
      listDevices(std::move(opts.listDevices)),
      keyStore(opts.keyStore ? std::move(opts.keyStore) : KeyStoreOpener(node::KeyStore)),
      hooks_(std::move(opts.hooks)) {}

Core::~Core() { waitTasks(); }

void Core::waitTasks() {
  std::unique_lock lock(tasksMu);
  // The count includes the calling task, so a spawned task that calls this waits for itself
  // forever.
  tasksDone.wait(lock, [this] { return tasks == 0; });
}

base::Status Core::load() {
  config = TRY(defaultDesktopConfig());
  // A missing file is no failure: the defaults set just above stay in config. A file that exists
  // but cannot be read or parsed stops the load before a client is built.
  if (auto loaded = loadConfig(); !loaded && !base::Is(loaded.error(), base::ErrNotExist)) {
    return loaded.error();
  }
  externalAIEnabled.store(config.AIAuthorization.Enabled);
  return rebuildClient();
}

void Core::started(const base::Context& shell_ctx) {
  ctx = shell_ctx;
  contextSet = true;
  aiEventsEnabled = true;
}

void Core::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu);
    // Counted before the thread exists, so a waitTasks that follows spawn at once cannot see zero
    // and return too early.
    tasks++;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu);
    tasks--;
    // Notified with tasksMu still held: the waiter needs that lock to go on, so it cannot destroy
    // tasksDone during this call.
    tasksDone.notify_all();
  }).detach();
}

base::Status Core::loadConfig() {
  // TRY returns before the assignment on failure, so config keeps what it held. load() depends on
  // this to keep its defaults.
  config = TRY(readConfigFile(configPath, config));
  return base::Ok();
}

void Core::emitJSON(std::string_view name, const std::string& payload) {
  if (eventSink) {
    eventSink(name, payload);
    return;
  }
  // Both the pointer and the function it points to may be empty. With neither a sink nor a shell
  // the event is dropped without an error.
  if (const EventEmitter* shell = ctx.Value(kEventEmitterKey); shell && *shell) {
    (*shell)(name, payload);
  }
}

void Core::emitAIProgress(const AIProgress& progress) {
  if (!eventSink && !aiEventsEnabled) return;
  emit(kEventAIProgress, progress);
}

void Core::emitNetworkProgress(const base::Context& refresh, const base::JsonValue& topology) {
  if (refresh.Done()) return;
  const EventEmitter* shell = ctx.Value(kEventEmitterKey);
  // Tested here although emitJSON tests again, so that a topology nobody can receive is not
  // encoded.
  if (!eventSink && !(shell && *shell)) return;
  emitJSON(kEventNetworkProgress, base::EncodeJSON(topology));
}

std::shared_ptr<const admincore::Client> Core::currentClient() {
  std::lock_guard lock(mu);
  // The caller gets its own reference, so a client replaced by a later rebuild lives until its
  // last user lets go.
  return client;
}

base::Status Core::rebuildClient() {
  std::lock_guard lock(mu);
  return rebuildClientLocked();
}

base::Status Core::rebuildClientLocked() {
  // Built before the old one is replaced: a configuration that yields no client leaves the current
  // one in use.
  admincore::Client built = TRY(admincore::New(config.adminConfig()));
  client = std::make_shared<const admincore::Client>(std::move(built));
  return base::Ok();
}

base::Result<std::shared_ptr<const admincore::Client>> Core::clientForDevice(
    std::string_view instance) {
  return clientForDeviceConnection(instance, "", false);
}

// Works on a copy of the configuration, so neither the selection nor the transport of the console
// changes. A device with a profile gets a newly built client at each call, even when it is the
// selected one.
base::Result<std::shared_ptr<const admincore::Client>> Core::clientForDeviceConnection(
    std::string_view instance, std::string_view transport_override, bool relay_only) {
  DesktopConfig copy = GetConfig();
  std::string want = instance.empty() ? copy.SelectedInstance : std::string(instance);
  bool found = false;
  for (const DeviceConnection& c : copy.Connections) found = found || c.Instance == want;
  if (found) {
    copy.SelectedInstance = want;
  } else {
    // Without profiles but with a relay URL the console has a single connection, which then serves
    // whatever instance was asked for. One existing profile is enough to make an unknown instance
    // an error.
    if (!copy.Connections.empty() || copy.RelayURL.empty()) {
      return base::Error("selected device has no connection profile");
    }
    if (transport_override.empty() && !relay_only) return currentClient();
  }
  admincore::Config cc = copy.adminConfig();
  if (!transport_override.empty()) cc.TransportMode = transport_override;
  if (relay_only) {
    // Set after the override, so relay_only wins when both are given.
    cc.TransportMode = "relay-only";
    cc.Reuse = false;
  }
  admincore::Client built = TRY(admincore::New(std::move(cc)));
  return std::make_shared<const admincore::Client>(std::move(built));
}

base::Result<std::string> Core::ownerAccess(std::string_view instance) {
  DesktopConfig copy = GetConfig();
  const DeviceConnection* profile = nullptr;
  for (const DeviceConnection& c : copy.Connections) {
    if (c.Instance == instance) {
      profile = &c;
      break;
    }
  }
  // The device's own setting beats the default: OwnerEnabled false with OwnerDefault true refuses.
  // A device without a profile follows the default.
  bool on = profile && profile->OwnerEnabled.has_value() ? *profile->OwnerEnabled
                                                         : copy.Capabilities.OwnerDefault;
  if (!on) return base::Error("Owner superuser access is disabled for this device in Settings");
  std::string alias = profile && !profile->OwnerHostAlias.empty() ? profile->OwnerHostAlias
                                                                  : std::string(instance);
  if (!adminconfig::ValidOwnerHostAlias(alias)) return base::Error("invalid Owner SSH host alias in Settings");
  return alias;
}

base::Result<std::vector<admincore::DeviceView>> Core::devices() {
  if (listDevices) return listDevices(app_);
  return currentClient()->Devices();
}

base::Result<std::vector<admincore::DeviceView>> Core::devicesOf(const admincore::Client& c) {
  if (listDevices) return listDevices(app_);
  return c.Devices();
}

base::Result<std::string> Core::homeDir() {
  if (!home.empty()) return home;
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return base::Error("$HOME is not defined");
  return std::string(env);
}

base::Result<std::string> Core::desktopNativeOwnerAccount(std::string_view instance) {
  const DesktopConfig cfg = GetConfig();
  const DeviceConnection* conn = nullptr;
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) {
      conn = &c;
      break;
    }
  }
  if (conn == nullptr) return base::Error("device has no connection profile");
  const bool on =
      conn->OwnerEnabled.has_value() ? *conn->OwnerEnabled : cfg.Capabilities.OwnerDefault;
  // Switched off is an empty answer here, where ownerAccess returns an error.
  if (!on) return std::string();
  const state::Data data = TRY(state::Store{cfg.StatePath}.Load());
  // In pairing-key order, so two matching records always decide alike.
  for (const auto& [key, r] : data.Pairings) {
    if (r.Peer.DeviceInstanceID != instance || r.Peer.SubjectID != conn->Subject ||
        r.Status != state::kPairingPaired) {
      continue;
    }
    // Comes before the delegation test, so a delegated pairing without an owner account gives the
    // empty answer and not an error.
    if (r.Permissions.OwnerAccount.empty()) return std::string();
    if (r.AuthorizationKind == "delegation") {
      return base::Error("delegated access cannot use native Owner execution");
    }
    return r.Permissions.OwnerAccount;
  }
  return base::Error("device is not actively paired");
}

base::Result<DoneFunc> Core::beginActivity() {
  std::lock_guard lock(updateActivity.mu);
  if (updateActivity.sealed) {
    return base::Error("update_in_progress: console is restarting for an update; retry after restart");
  }
  updateActivity.count++;
  // A second call of the done function must not end someone else's activity.
  auto ended = std::make_shared<std::once_flag>();
  // Copies of the function share one flag through the pointer, so they end the activity once
  // between them.
  return DoneFunc([this, ended] {
    std::call_once(*ended, [this] {
      std::lock_guard l(updateActivity.mu);
      updateActivity.count--;
    });
  });
}

bool Core::sealForUpdate() {
  // Held throughout, so no gated call starts between the count's test and
  // the seal; the others are taken one at a time under it.
  std::lock_guard lock(updateActivity.mu);
  if (updateActivity.sealed || updateActivity.count != 0) return false;
  if (sealProbes.busyLocked) {
    std::lock_guard main(mu);
    if (sealProbes.busyLocked()) return false;
  }
  if (sealProbes.conversationsBusy && sealProbes.conversationsBusy()) return false;
  if (sealProbes.approvalsPending && sealProbes.approvalsPending()) return false;
  // An installation step holds it throughout; otherwise it is only tried.
  if (!onboardingMu.try_lock()) return false;
  onboardingMu.unlock();
  updateActivity.sealed = true;
  updateActivity.open.store(false);
  return true;
}

// Sets the gate directly, without looking at the count or the probes. The flag and its atomic copy
// change under one lock and must stay opposites.
void Core::setSealed(bool sealed) {
  std::lock_guard lock(updateActivity.mu);
  updateActivity.sealed = sealed;
  updateActivity.open.store(!sealed);
}

int64_t Core::activityCount() {
  std::lock_guard lock(updateActivity.mu);
  return updateActivity.count;
}

bool Core::sealed() {
  std::lock_guard lock(updateActivity.mu);
  return updateActivity.sealed;
}

base::Result<std::string> desktopID() { return base::RandomHex(16); }
base::Result<std::string> secureDesktopID() { return base::RandomHex(16); }

}  // namespace quarrix::desktop
