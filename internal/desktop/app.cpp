#include "internal/desktop/app.h"

#include <set>
#include <thread>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/steps.h"
#include "internal/node/store.h"

namespace quarrix::desktop {
namespace {

template <class F, class... Args>
void Call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

base::Result<DesktopConfig> defaultDesktopConfig() {
  admincore::Config def = TRY(admincore::DefaultConfig());
  DesktopConfig cfg;
  cfg.Language = "system";
  cfg.StatePath = def.StatePath;
  cfg.KeyDir = def.KeyDir;
  cfg.KeyStore = def.KeyStore;
  return cfg;
}

App::App(AppOptions opts)
    : configPath(std::move(opts.configPath)),
      now(opts.now ? std::move(opts.now) : base::SystemNow()),
      shellOpenTimeout(opts.shellOpenTimeout),
      verifyTimeout(opts.verifyTimeout),
      presenceTimeout(opts.presenceTimeout),
      home(std::move(opts.home)),
      monoNow(opts.monoNow ? std::move(opts.monoNow) : [] { return base::MonoClock::now(); }),
      ownerFileLimits(opts.ownerFileLimits),
      listDevices(std::move(opts.listDevices)),
      aiWatchdogTick(opts.aiWatchdogTick),
      aiFileReadTimeout(opts.aiFileReadTimeout),
      aiFileWriteTimeout(opts.aiFileWriteTimeout),
      hostCommandTimeout(opts.hostCommandTimeout),
      hostAttemptTimeout(opts.hostAttemptTimeout),
      terminalLauncher(opts.terminalLauncher
                           ? std::move(opts.terminalLauncher)
                           : platform::terminal::Launcher(
                                 [](const base::Context& c, const std::string& command) {
                                   return platform::terminal::Open(c, command);
                                 })),
      externalAIDownloadLimit(opts.externalAIDownloadLimit),
      externalAICLITimeout(opts.externalAICLITimeout),
      keyStore(opts.keyStore ? std::move(opts.keyStore) : KeyStoreOpener(node::KeyStore)),
      aiProbeTimeout(opts.aiProbeTimeout),
      hooks_(std::move(opts.hooks)) {
  if (!hooks_.syncOwnerFileModes) {
    hooks_.syncOwnerFileModes = [](App& app, const DesktopConfig& cfg) {
      app.syncOwnerFileModes(cfg);
    };
  }
  if (!hooks_.flushLocalTraffic) {
    hooks_.flushLocalTraffic = [](App& app) { app.flushLocalTraffic(); };
  }
  if (!hooks_.cancelNetworkTopology) {
    hooks_.cancelNetworkTopology = [](App& app) { app.CancelNetworkTopology(); };
  }
}

App::~App() {
  // The service's calls use the App: it goes first, waiting for them.
  std::unique_ptr<aiauth::Server> server;
  {
    std::lock_guard lock(externalAIMu);
    server = std::move(externalAIServer);
  }
  server.reset();
  std::vector<shellHandle> open_shells;
  std::vector<managedTunnel> open_tunnels;
  {
    std::lock_guard lock(mu);
    // Only the entries whose tasks this object runs.
    for (auto& [id, h] : shells) {
      if (h.input) open_shells.push_back(h);
    }
    for (auto& [id, t] : tunnels) {
      if (t.tunnel) open_tunnels.push_back(t);
    }
  }
  for (shellHandle& h : open_shells) {
    Call(h.cancel);
    Call(h.closeInput);
  }
  for (managedTunnel& t : open_tunnels) Call(t.Close);
  std::unique_lock lock(tasksMu);
  tasksDone.wait(lock, [this] { return tasks == 0; });
}

void App::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu);
    tasks++;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu);
    tasks--;
    tasksDone.notify_all();
  }).detach();
}

base::Result<std::unique_ptr<App>> App::NewApp() { return NewAppWith({}); }

base::Result<std::unique_ptr<App>> App::NewAppWith(AppOptions opts) {
  TRY(CompilePatterns());
  DesktopConfig defaults = TRY(defaultDesktopConfig());
  if (opts.configPath.empty()) {
    opts.configPath = TRY(adminconfig::DefaultPath());
  }
  std::unique_ptr<App> app(new App(std::move(opts)));
  app->config = std::move(defaults);
  if (auto loaded = app->loadConfig(); !loaded && !base::Is(loaded.error(), base::ErrNotExist)) {
    return loaded.error();
  }
  app->externalAIEnabled.store(app->config.AIAuthorization.Enabled);
  TRY(app->rebuildClient());
  Call(app->hooks_.syncOwnerFileModes, *app, app->GetConfig());
  return app;
}

base::Status App::loadConfig() {
  config = TRY(readConfigFile(configPath, config));
  return base::Ok();
}

void App::Startup(const base::Context& shell_ctx) {
  ctx = shell_ctx;
  aiEventsEnabled = true;
  Call(hooks_.startExternalAI, *this);
}

void App::Shutdown(const base::Context&) {
  std::shared_ptr<FleetTask> fleet;
  {
    std::lock_guard lock(mu);
    fleet = fleetReview;
  }
  // The checkpoint hook takes the main lock itself: call it with none held.
  if (fleet) Call(hooks_.noteFleetCheckpoint, *this, fleet);

  bool sealed;
  {
    std::lock_guard lock(updateActivity.mu);
    sealed = updateActivity.sealed;
  }
  Call(hooks_.stopExternalAI, *this, sealed);
  Call(hooks_.cancelNetworkTopology, *this);
  {
    std::lock_guard lock(aiMu);
    for (auto& [id, conversation] : aiConversations) conversation->cancel();
  }

  std::vector<shellHandle> open_shells;
  std::vector<managedTunnel> open_tunnels;
  std::set<std::string> closed_ids;
  std::vector<ownerFileSession> sessions;
  {
    std::lock_guard lock(mu);
    checksCancel();
    for (auto& [id, cancel] : checkRunning) cancel();
    hostCommandsClosed = true;
    for (auto& [id, cancel] : hostCommands) cancel();
    for (auto& [id, h] : shells) open_shells.push_back(h);
    for (auto& [id, t] : tunnels) {
      open_tunnels.push_back(t);
      closed_ids.insert(id);
    }
    for (auto& [key, s] : ownerFileSessions) sessions.push_back(std::move(s));
    ownerFileSessions.clear();
    fleet = fleetReview;
  }
  if (fleet) Call(hooks_.cancelFleetTask, *this, fleet);

  for (shellHandle& h : open_shells) {
    Call(h.cancel);
    Call(h.closeInput);
  }
  closeTunnels(open_tunnels);
  // Openings still running end too; what they registered meanwhile closes.
  {
    std::unique_lock lock(mu);
    for (auto& [id, cancel] : openingTunnels) cancel();
    openingsDone.wait(lock, [this] { return startingTunnels == 0; });
    open_tunnels.clear();
    for (auto& [id, t] : tunnels) {
      if (!closed_ids.contains(id)) open_tunnels.push_back(t);
    }
  }
  closeTunnels(open_tunnels);
  for (ownerFileSession& s : sessions) Call(s.Close);

  // The process-wide reuse pool closes here, after everything that used it.
  Call(hooks_.closeReusableConnections, *this);
  Call(hooks_.flushLocalTraffic, *this);
}

void App::closeTunnels(const std::vector<managedTunnel>& open) {
  for (const managedTunnel& t : open) {
    // Closed directly, even when already stopped: an owner forward's Close
    // returns only once it has ended.
    if (t.tunnel) {
      base::IgnoreError(t.tunnel->Close());
    } else {
      Call(t.Close);
    }
  }
}

void App::emitJSON(std::string_view name, const std::string& payload) {
  if (eventSink) {
    eventSink(name, payload);
    return;
  }
  if (const EventEmitter* shell = ctx.Value(kEventEmitterKey); shell && *shell) {
    (*shell)(name, payload);
  }
}

void App::emitAIProgress(const AIProgress& progress) {
  if (!eventSink && !aiEventsEnabled) return;
  emit(kEventAIProgress, progress);
}

void App::emitNetworkProgress(const base::Context& refresh, const base::JsonValue& topology) {
  if (refresh.Done()) return;
  const EventEmitter* shell = ctx.Value(kEventEmitterKey);
  if (!eventSink && !(shell && *shell)) return;
  emitJSON(kEventNetworkProgress, base::EncodeJSON(topology));
}

std::shared_ptr<const admincore::Client> App::currentClient() {
  std::lock_guard lock(mu);
  return client;
}

base::Status App::rebuildClient() {
  std::lock_guard lock(mu);
  return rebuildClientLocked();
}

base::Status App::rebuildClientLocked() {
  admincore::Client built = TRY(admincore::New(config.adminConfig()));
  client = std::make_shared<const admincore::Client>(std::move(built));
  return base::Ok();
}

base::Result<std::shared_ptr<const admincore::Client>> App::clientForDevice(
    std::string_view instance) {
  return clientForDeviceConnection(instance, "", false);
}

base::Result<std::shared_ptr<const admincore::Client>> App::clientForDeviceConnection(
    std::string_view instance, std::string_view transport_override, bool relay_only) {
  DesktopConfig copy = GetConfig();
  std::string want = instance.empty() ? copy.SelectedInstance : std::string(instance);
  bool found = false;
  for (const DeviceConnection& c : copy.Connections) found = found || c.Instance == want;
  if (found) {
    copy.SelectedInstance = want;
  } else {
    if (!copy.Connections.empty() || copy.RelayURL.empty()) {
      return base::Error("selected device has no connection profile");
    }
    if (transport_override.empty() && !relay_only) return currentClient();
  }
  admincore::Config cc = copy.adminConfig();
  if (!transport_override.empty()) cc.TransportMode = transport_override;
  if (relay_only) {
    cc.TransportMode = "relay-only";
    cc.Reuse = false;
  }
  admincore::Client built = TRY(admincore::New(std::move(cc)));
  return std::make_shared<const admincore::Client>(std::move(built));
}

base::Result<std::string> App::ownerAccess(std::string_view instance) {
  DesktopConfig copy = GetConfig();
  const DeviceConnection* profile = nullptr;
  for (const DeviceConnection& c : copy.Connections) {
    if (c.Instance == instance) {
      profile = &c;
      break;
    }
  }
  bool on = profile && profile->OwnerEnabled.has_value() ? *profile->OwnerEnabled
                                                         : copy.Capabilities.OwnerDefault;
  if (!on) return base::Error("Owner superuser access is disabled for this device in Settings");
  std::string alias = profile && !profile->OwnerHostAlias.empty() ? profile->OwnerHostAlias
                                                                  : std::string(instance);
  if (!adminconfig::ValidOwnerHostAlias(alias)) return base::Error("invalid Owner SSH host alias in Settings");
  return alias;
}

void App::registerShell(const std::string& id, shellHandle h) {
  std::lock_guard lock(mu);
  shells[id] = std::move(h);
}

void App::registerTunnel(const std::string& id, managedTunnel t) {
  std::lock_guard lock(mu);
  tunnels[id] = std::move(t);
}

void App::registerOwnerFileSession(const std::string& key, ownerFileSession s) {
  std::lock_guard lock(mu);
  ownerFileSessions[key] = std::move(s);
}

base::Result<std::vector<admincore::DeviceView>> App::devices() {
  if (listDevices) return listDevices(*this);
  return currentClient()->Devices();
}

base::Result<std::string> desktopID() { return base::RandomHex(16); }
base::Result<std::string> secureDesktopID() { return base::RandomHex(16); }

}  // namespace quarrix::desktop
