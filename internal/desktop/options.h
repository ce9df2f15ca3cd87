// What the console is built with: NewAppWith's options (the defaults when
// left empty) and the hooks into features of later steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/desktop/config.h"
#include "internal/keystore/store.h"
#include "internal/opsbootstrap/kit.h"
#include "internal/platform/terminal/terminal.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::desktop {

class App;
// The running fleet task; its feature defines it.
struct FleetTask;

// Calls into features of later steps. Each does nothing until its feature
// fills it; none is called with any lock held.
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
  // The scheduled checks of a device (every device for ""); call it
  // without the main lock.
  std::function<void(App&, const std::string& instance)> invalidateChecks;
  // Whether installations go through the hosted service; false until it
  // is built.
  std::function<bool(App&)> hostedConfigured;
  // The hosted installation steps (the hosted feature): a creation or the
  // continuation of an accepted request, answering the invitation's id; the
  // check that a hosted invitation may be shown again; the hosted relay.
  std::function<base::Result<std::string>(App&, const std::string& subject,
                                          const std::string& platform,
                                          const std::string& resumeID)>
      createHostedInstallation;
  std::function<base::Status(App&, const std::string& id)> checkHostedResume;
  std::function<base::Result<std::string>(App&)> hostedRelay;
  // The approval of a hosted invitation, under the caller's onboarding
  // mutex; id and fingerprint are checked and lower case.
  std::function<base::Status(App&, const std::string& id, const std::string& fingerprint)>
      approveHostedInstallation;
  // Asks the window shell to quit (the stop hook then runs); the program
  // entry fills it.
  std::function<void(App&)> quitWindow;
};

// Opens the secret store of a key-store mode and key folder.
using KeyStoreOpener = std::function<base::Result<std::unique_ptr<keystore::Store>>(
    std::string_view mode, std::string_view key_dir)>;

// Bounds of owner file work; tests shorten them.
struct OwnerFileLimits {
  base::Duration operation = std::chrono::seconds(45);
  base::Duration transfer = std::chrono::seconds(600);
  base::Duration probe = std::chrono::seconds(10);
};

// How the update feature reaches the update hosts and what it takes this
// build to be; tests give their own.
struct UpdateOptions {
  base::DialFunc dial;                                    // empty: the system's
  std::shared_ptr<const tls::tlsclient::RootPool> roots;  // nullptr: the system's
  std::string version;                                    // empty: the build's
  uint64_t sequence = 0;  // 0: the build's installed sequence
  // The periodic check looks at the clock at least this often.
  base::Duration tick = std::chrono::seconds(60);
  // The waiting install's tries to seal, the tests for the helper's
  // "helper-ready", and a trial's tests for its commit and its abort.
  base::Duration scheduleTick = std::chrono::seconds(1);
  base::Duration helperReadyPoll = std::chrono::milliseconds(100);
  base::Duration trialPoll = std::chrono::milliseconds(200);
  // The absolute path of the running executable; empty: the system's answer.
  std::function<base::Result<std::string>()> executable;
};

// How the operations account reaches its service; tests give their own.
struct AccountOptions {
  base::DialFunc dial;                                    // empty: the system's
  std::shared_ptr<const tls::tlsclient::RootPool> roots;  // nullptr: the system's
};

// How long a hosted approval waits for the device, and how often it asks
// again meanwhile; tests shorten both and give their own release sets.
struct HostedOptions {
  base::Duration approvalTimeout = std::chrono::seconds(240);
  base::Duration approvalPoll = std::chrono::seconds(1);
  // The release file sets a new device's package must match; nullptr: the
  // build's own.
  std::shared_ptr<const opsbootstrap::ReleaseSets> releaseSets;
};

// What the App is built with; NewApp fills the defaults, tests their own.
struct AppOptions {
  std::string configPath;  // empty: the user's configuration directory
  base::NowFunc now;       // empty: the system clock
  // How long a shell may take to open, and a device to verify.
  base::Duration shellOpenTimeout = std::chrono::seconds(35);
  base::Duration verifyTimeout = std::chrono::seconds(30);
  base::Duration presenceTimeout = std::chrono::seconds(20);
  // The user's home directory for the default local root; empty: $HOME.
  std::string home;
  // The monotonic clock of the owner file sessions' reuse rules; empty: the
  // steady clock.
  std::function<base::MonoTime()> monoNow;
  OwnerFileLimits ownerFileLimits;
  // The devices of the local trust store; empty: the current client's.
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  // How often a running assistant tool's watchdog checks its task.
  base::Duration aiWatchdogTick = std::chrono::seconds(1);
  // How long an AI file read and an AI file write may take on the device.
  base::Duration aiFileReadTimeout = std::chrono::seconds(45);
  base::Duration aiFileWriteTimeout = std::chrono::seconds(60);
  // A host command's whole run, and one attempt of a snapshot inside it.
  base::Duration hostCommandTimeout = std::chrono::seconds(30);
  base::Duration hostAttemptTimeout = std::chrono::seconds(15);
  // Opens a command line in a terminal window; empty: the system's.
  platform::terminal::Launcher terminalLauncher;
  // The largest file an outside AI tool may download, and how long the
  // command-line program's capability check may take.
  int64_t externalAIDownloadLimit = 33554432;
  base::Duration externalAICLITimeout = std::chrono::seconds(3);
  // The secret store; empty: the configuration's key store.
  KeyStoreOpener keyStore;
  // How long a provider check may take.
  base::Duration aiProbeTimeout = std::chrono::seconds(20);
  // The public CVE database's API host ("host[:port]") and the roots that
  // verify it; empty and null: the public host and the system's roots.
  std::string advisoryHost;
  std::shared_ptr<const tls::tlsclient::RootPool> advisoryRoots;
  UpdateOptions update;
  AccountOptions account;
  HostedOptions hosted;
  // Called by a check run between its binding check and its reads of the
  // provider and the device, which tests change there; empty: nothing.
  std::function<void(const std::string& instance)> checkBound;
  // The request ID of a check run's audit records; empty: a random one.
  std::function<base::Result<std::string>()> checkRequestID;
  // The job directory of a console started on trial; empty on a normal start.
  std::string updateTrial;
  // One run of the installer script.
  base::Duration onboardingStepTimeout = std::chrono::seconds(720);
  Hooks hooks;
};

}  // namespace quarrix::desktop
