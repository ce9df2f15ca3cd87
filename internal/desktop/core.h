// The spine every console feature reaches through one reference: the
// configuration and its one writer, the device clients, the activity gate,
// events to the page, background tasks and the hooks into later features.
// Features own their state; what several of them share lives here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "internal/desktop/options.h"
#include "internal/keystore/store.h"

namespace quarrix::desktop {

using DoneFunc = std::function<void()>;

// What the features that run device work answer when a save changes the
// device configuration; the composition fills both, each called with mu held.
struct DeviceWorkSeam {
  // Shells, tunnels or per-device file work still run.
  std::function<bool()> runningLocked;
  // Takes the sessions the change ends; the returned function closes them
  // and runs with no lock held.
  std::function<std::function<void()>()> takeSessionsLocked;
};

// What the seal asks the features that run work, in this order; the
// composition fills them, and an unset probe reports nothing running.
struct SealProbes {
  // With mu held: shells, tunnels, openings, device file work, host
  // commands, checks or a working fleet task.
  std::function<bool()> busyLocked;
  // Takes the AI lock itself: a conversation is busy or waits on a tool call.
  std::function<bool()> conversationsBusy;
  // Takes the outside-AI lock itself: an approval waits for the owner.
  std::function<bool()> approvalsPending;
};

class Core {
 public:
  // app is the composition that owns this core; the hooks receive it.
  Core(App& app, AppOptions& opts);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Waits for the background tasks still running.
  ~Core();

  // Loads the configuration over the defaults (a missing file keeps them)
  // and builds the current client.
  base::Status load();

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
  // AI progress has a receiver: a sink, or the window once started.
  bool aiEventsWanted() const { return eventSink || aiEventsEnabled; }
  // When set, receives every event instead of the window shell.
  void setEventSink(EventEmitter sink) { eventSink = std::move(sink); }
  // The window shell's context (it carries the event delivery); set by
  // Startup before the page runs.
  void started(const base::Context& shell_ctx);
  const base::Context& context() const { return ctx; }
  // Startup has stored the window shell's context.
  bool hasContext() const { return contextSet; }

  // Configuration (config.json).
  DesktopConfig GetConfig();
  base::Status SaveConfig(DesktopConfig next);
  std::string ownerSSHUser(std::string_view instance);
  const std::string& ConfigPath() const { return configPath; }
  // The one way features change the configuration: under the main lock,
  // change a copy, write it, and install it only when the write succeeded.
  base::Status updateConfig(const std::function<base::Status(DesktopConfig&)>& change);
  // The same with a say in what follows the write, all in the one span:
  // settled runs with the outcome of the write before the copy is
  // installed (only on success unless keepOnFailure), so a feature's own
  // state changes together with the file's.
  struct ConfigUpdate {
    std::function<void(DesktopConfig& next, const base::Status& written)> settled;
    // Install the copy in memory even when its write failed.
    bool keepOnFailure = false;
  };
  base::Status updateConfig(const std::function<base::Status(DesktopConfig&)>& change,
                            const ConfigUpdate& how);
  // What a write made under mu starts from: config, with the connections
  // an installation step's script added to the file meanwhile.
  DesktopConfig configToWriteLocked();
  void setDeviceWork(DeviceWorkSeam seam) { deviceWork = std::move(seam); }

  // Device clients.
  std::shared_ptr<const admincore::Client> currentClient();
  base::Status rebuildClient();
  base::Result<std::shared_ptr<const admincore::Client>> clientForDevice(std::string_view instance);
  base::Result<std::shared_ptr<const admincore::Client>> clientForDeviceConnection(
      std::string_view instance, std::string_view transport_override, bool relay_only);
  // The owner SSH alias of a device whose owner access is on.
  base::Result<std::string> ownerAccess(std::string_view instance);
  // The native owner account of the device; empty: the SSH road.
  base::Result<std::string> desktopNativeOwnerAccount(std::string_view instance);
  // The devices of the local trust store.
  base::Result<std::vector<admincore::DeviceView>> devices();
  base::Result<std::vector<admincore::DeviceView>> devicesOf(const admincore::Client& c);

  // The activity gate: the done function must be called exactly once.
  base::Result<DoneFunc> beginActivity();
  // The update feature's side of the gate: seals the console when no
  // activity runs and none of the features reports work in flight; false
  // when something runs or the console is already sealed. The caller holds
  // updateMu.
  bool sealForUpdate();
  void unsealUpdate() { setSealed(false); }
  void setSealed(bool sealed);
  void setSealProbes(SealProbes probes) { sealProbes = std::move(probes); }
  bool sealed();
  // !sealed, for readers that must not wait.
  bool gateOpen() const { return updateActivity.open.load(); }
  int64_t activityCount();
  // The job directory of a console started on trial; "" otherwise. Fixed
  // when the App is built.
  const std::string& UpdateTrial() const { return updateTrial; }

  // Runs fn on a task of its own that the core waits for when it goes.
  void spawn(std::function<void()> fn);
  // Waits until every spawned task has ended; the composition calls it
  // before the features those tasks use go.
  void waitTasks();
  // The user's home directory: the option, else $HOME.
  base::Result<std::string> homeDir();
  const KeyStoreOpener& keyStoreOpener() const { return keyStore; }
  const Hooks& hooks() const { return hooks_; }
  App& app() const { return app_; }

  // Fields in the order of their concern; each names what guards it.
  // Lock ranks: lockorder.h.
  RankedMutex mu{LockRank::kMain};
  RankedMutex saveMu{LockRank::kSave};  // held through SaveConfig
  RankedMutex onboardingMu{LockRank::kOnboarding};
  // The selected device's transfers; a device save tries it.
  RankedMutex transferMu{LockRank::kTransfer};
  RankedMutex updateMu{LockRank::kUpdate};
  DesktopConfig config;  // mu
  // config.AIAuthorization.Enabled, stored under mu with every change, for
  // readers that must not wait.
  std::atomic<bool> externalAIEnabled{false};
  std::shared_ptr<const admincore::Client> client;  // mu
  // Last live verification per device; dropped with the client.
  std::map<std::string, admincore::Verification> verification;  // mu
  uint64_t verificationGeneration = 0;                           // mu
  // Set while an installation's approve step runs: the device instances
  // the console had when it began. The step's script adds its device to
  // config.json itself, so every write meanwhile first takes over the
  // file's connections beyond these instead of dropping them.
  std::optional<std::set<std::string>> adoptConnectionsBeyond;  // mu

  const base::NowFunc now;
  // The monotonic clock of reuse rules and expiries; the steady clock unless
  // a test sets it while nothing runs.
  std::function<base::MonoTime()> monoNow;

 private:
  friend struct AppTestPeer;
  base::Status rebuildClientLocked();
  base::Status loadConfig();
  void adoptFileConnectionsLocked(DesktopConfig& next);

  App& app_;
  struct updateActivityState {
    RankedMutex mu{LockRank::kUpdateActivity};
    int64_t count = 0;
    bool sealed = false;
    std::atomic<bool> open{true};  // !sealed, for readers that must not wait
  };
  updateActivityState updateActivity;
  const std::string updateTrial;
  std::string configPath;   // set once
  base::Context ctx;        // written by started before the page runs
  bool contextSet = false;  // written by started
  EventEmitter eventSink;
  bool aiEventsEnabled = false;  // written by started
  DeviceWorkSeam deviceWork;     // set before the page runs
  SealProbes sealProbes;         // set before the page runs

  // Background tasks still running.
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int64_t tasks = 0;  // tasksMu

  std::string home;
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  KeyStoreOpener keyStore;
  Hooks hooks_;
};

// 32 lowercase hexadecimal digits from the system's CSPRNG.
base::Result<std::string> desktopID();
base::Result<std::string> secureDesktopID();

}  // namespace quarrix::desktop
