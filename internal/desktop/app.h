// The console's one application object: the desktop configuration, the
// device client of the selected device, the tables of running work, the
// activity gate, and every page-facing operation built so far.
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
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktop/config.h"
#include "internal/desktop/events.h"
#include "internal/desktop/lockorder.h"

namespace quarrix::desktop {

class App;

// Entries of the tables of running work. The features that fill them
// (shells, tunnels, owner file sessions) own what the functions do.
struct shellHandle {
  std::function<void()> cancel;
  std::function<void()> closeInput;
};
struct managedTunnel {
  std::function<void()> Close;  // an owner forward returns only after it has ended
};
struct ownerFileSession {
  std::function<void()> Close;
};
// The running fleet task; its feature defines it.
struct FleetTask;

// Calls into features of later steps. Each does nothing until its feature
// fills it; none is called with any App lock held.
struct Hooks {
  std::function<void(App&)> startExternalAI;
  std::function<void(App&, bool sealed)> stopExternalAI;
  std::function<void(App&)> startChecks;
  std::function<void(App&)> startDesktopUpdateChecks;
  std::function<void(App&, const std::shared_ptr<FleetTask>&)> noteFleetCheckpoint;
  std::function<void(App&, const std::shared_ptr<FleetTask>&)> cancelFleetTask;
  std::function<void(App&)> cancelNetworkTopology;
  std::function<void(App&)> closeReusableConnections;
  std::function<void(App&)> flushLocalTraffic;
  std::function<void(App&, const DesktopConfig&)> syncOwnerFileModes;
};

using DoneFunc = std::function<void()>;

// What the App is built with; NewApp fills the defaults, tests their own.
struct AppOptions {
  std::string configPath;  // empty: the user's configuration directory
  base::NowFunc now;       // empty: the system clock
  // The devices of the local trust store; empty: the current client's.
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  Hooks hooks;
};

class App {
 public:
  // Loads the configuration (a missing file keeps the defaults) and builds
  // the current device client.
  static base::Result<std::unique_ptr<App>> NewApp();
  static base::Result<std::unique_ptr<App>> NewAppWith(AppOptions opts);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window shell's start hook: stores its context (which carries the
  // event delivery) and starts the external AI service.
  void Startup(const base::Context& ctx);
  // The window shell's stop hook.
  void Shutdown(const base::Context& ctx);

  // Sends one event to the page.
  template <class T>
  void emit(std::string_view name, const T& payload) {
    emitJSON(name, base::ToJSON(payload));
  }
  void emitJSON(std::string_view name, const std::string& payload);
  // Sent only when a sink is installed or AI events are enabled.
  void emitAIProgress(const AIProgress& progress);
  // Sent only while refresh is not cancelled and someone can receive it.
  void emitNetworkProgress(const base::Context& refresh, const base::JsonValue& topology);
  // When set, receives every event instead of the window shell.
  void setEventSink(EventEmitter sink) { eventSink = std::move(sink); }

  // Configuration (config.json).
  DesktopConfig GetConfig();
  base::Status SaveConfig(DesktopConfig next);
  std::string ownerSSHUser(std::string_view instance);
  const std::string& ConfigPath() const { return configPath; }
  // The one way features change the configuration: under the main lock,
  // change a copy, write it, and install it only when the write succeeded.
  base::Status updateConfig(const std::function<base::Status(DesktopConfig&)>& change);

  // Device clients.
  std::shared_ptr<const admincore::Client> currentClient();
  base::Status rebuildClient();
  base::Result<std::shared_ptr<const admincore::Client>> clientForDevice(std::string_view instance);
  base::Result<std::shared_ptr<const admincore::Client>> clientForDeviceConnection(
      std::string_view instance, std::string_view transport_override, bool relay_only);
  base::Result<std::string> ownerAccess(std::string_view instance);

  // The activity gate: the done function must be called exactly once.
  base::Result<DoneFunc> beginActivity();
  // The update feature's side of the gate.
  bool sealIfIdle();
  void setSealed(bool sealed);
  int64_t activityCount();

  // Device labels and the inventory export.
  base::Status UpdateDeviceLabel(std::string instance, std::string name, std::string remark);
  base::Status UpdateDeviceOrganization(std::string instance, std::string category, bool pinned);
  base::Status UpdateDeviceDetails(std::string instance, std::string name, std::string remark,
                                   std::string category, bool pinned);
  base::Status UpdateDeviceRegion(std::string instance, std::string region);
  base::Status RecordDeviceUse(std::string instance);
  base::Status ExportDeviceInventory(std::string output_path);

  // The window shell's dialogs with the given title and nothing else set;
  // "" when the owner cancels.
  base::Result<std::string> ChooseOpenFile(std::string title);
  base::Result<std::string> ChooseSaveFile(std::string title, std::string suggested_name);
  base::Result<std::string> ChooseRecoveryParent();

  const std::string& UpdateTrial() const { return updateTrial; }
  void setUpdateTrial(std::string job_dir) { updateTrial = std::move(job_dir); }
  const Hooks& hooks() const { return hooks_; }

  // Tables of running work, for the features that fill them.
  void registerShell(const std::string& id, shellHandle h);
  void registerTunnel(const std::string& id, managedTunnel t);
  void registerOwnerFileSession(const std::string& key, ownerFileSession s);

 private:
  explicit App(AppOptions opts);
  friend class Access;
  friend struct AppTestPeer;

  base::Status loadConfig();
  base::Status rebuildClientLocked();
  base::Result<std::vector<admincore::DeviceView>> devices();
  base::Status changeDeviceOrganization(const std::string& instance,
                                        const std::function<void(DeviceLabel&)>& change);
  std::vector<ownerFileSession> takeOwnerFileSessions();

  // Fields in the order of their concern; each names what guards it.
  struct updateActivityState {
    RankedMutex mu{LockRank::kUpdateActivity};
    int64_t count = 0;
    bool sealed = false;
  };
  updateActivityState updateActivity;
  RankedMutex updateMu{LockRank::kUpdate};
  std::string updateTrial;  // written before the page runs
  RankedMutex externalAIMu{LockRank::kExternalAI};
  std::shared_ptr<FleetTask> fleetReview;                  // mu
  bool checksStarted = false;                              // mu
  base::CancelFunc checksCancel;                           // mu
  std::map<std::string, base::CancelFunc> checkRunning;    // mu
  std::map<std::string, base::CancelFunc> hostCommands;    // mu
  bool hostCommandsClosed = false;                         // mu
  base::Context ctx;  // written by Startup before the page runs
  RankedMutex mu{LockRank::kMain};
  RankedMutex aiMu{LockRank::kAI};
  RankedMutex saveMu{LockRank::kSave};  // held through SaveConfig
  RankedMutex onboardingMu{LockRank::kOnboarding};
  RankedMutex transferMu{LockRank::kTransfer};
  std::map<std::string, std::shared_ptr<std::mutex>> workspaceFileMu;  // mu
  std::map<std::string, ownerFileSession> ownerFileSessions;           // mu
  int64_t workspaceFileActive = 0;                                     // mu
  DesktopConfig config;                                                // mu
  std::shared_ptr<const admincore::Client> client;                     // mu
  std::map<std::string, shellHandle> shells;                           // mu
  std::map<std::string, managedTunnel> tunnels;                        // mu
  int64_t startingTunnels = 0;                                         // mu
  // Last live verification per device, filled once device verification is
  // built; only reset here.
  std::map<std::string, base::JsonValue> verification;  // mu
  uint64_t verificationGeneration = 0;                  // mu
  std::string configPath;                               // set once
  std::map<std::string, base::CancelFunc> aiConversations;  // aiMu
  EventEmitter eventSink;
  bool aiEventsEnabled = false;  // written by Startup

  base::NowFunc now;
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  Hooks hooks_;
};

// 32 lowercase hexadecimal digits from the system's CSPRNG.
base::Result<std::string> desktopID();
base::Result<std::string> secureDesktopID();

}  // namespace quarrix::desktop
