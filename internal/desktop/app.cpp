/*
 * Composes the desktop from its parts and runs their life cycle. The constructor fills empty hooks
 * with defaults, builds the parts so that each gets references to those made before it, then
 * connects calls in the other direction through callbacks. NewAppWith adds the steps that can fail
 * and loads the configuration; Startup and Shutdown follow, and the destructor ends what remains.
 * The order within each of these matters, because parts use one another until they are closed.
 */
#include "internal/desktop/app.h"

#include <utility>

#include "internal/desktop/patterns.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {
namespace {

template <class F, class... Args>
void Call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

// The constructor gives these two hooks no default. Unless they are set, Startup and Shutdown skip
// the external AI steps.
void UseExternalAI(Hooks& hooks) {
  hooks.startExternalAI = [](App& app) {
    app.externalAI().startExternalAI(app.core().context());
  };
  hooks.stopExternalAI = [](App& app, bool sealed) { app.externalAI().stopExternalAI(sealed); };
}

// Hooks are completed before Core is built from opts. The default lambdas look up their part
// through app only when called, so they can be set here although no part exists yet; none may run
// before the parts are built.
App::App(AppOptions opts) {
  Hooks& hooks = opts.hooks;
  // A hook supplied by the caller is kept; this holds for each default below.
  if (!hooks.syncOwnerFileModes) {
    hooks.syncOwnerFileModes = [](App& app, const DesktopConfig& cfg) {
      app.owner().syncOwnerFileModes(cfg);
    };
  }
  if (!hooks.flushLocalTraffic) {
    hooks.flushLocalTraffic = [](App& app) { app.telemetry().flushLocalTraffic(); };
  }
  if (!hooks.cancelNetworkTopology) {
    hooks.cancelNetworkTopology = [](App& app) { app.telemetry().CancelNetworkTopology(); };
  }
  if (!hooks.startChecks) hooks.startChecks = [](App& app) { app.checks().startChecks(); };
  if (!hooks.invalidateChecks) {
    hooks.invalidateChecks = [](App& app, const std::string& instance) {
      app.checks().invalidateChecks(instance);
    };
  }
  if (!hooks.noteFleetCheckpoint) {
    hooks.noteFleetCheckpoint = [](App& app, const std::shared_ptr<FleetTask>& task) {
      app.checks().noteFleetCheckpoint(task);
    };
  }
  if (!hooks.cancelFleetTask) {
    hooks.cancelFleetTask = [](App& app, const std::shared_ptr<FleetTask>& task) {
      app.checks().cancelFleetTask(task);
    };
  }
  if (!hooks.startDesktopUpdateChecks) {
    hooks.startDesktopUpdateChecks = [](App& app) { app.update().startDesktopUpdateChecks(); };
  }
  if (!hooks.hostedConfigured) {
    hooks.hostedConfigured = [](App& app) { return app.opsAccount().hostedConfigured(); };
  }
  if (!hooks.createHostedInstallation) {
    hooks.createHostedInstallation = [](App& app, const std::string& subject,
                                        const std::string& platform,
                                        const std::string& resumeID) -> base::Result<std::string> {
      const InstallationInvitation inv =
          TRY(app.hosted().createHostedInstallationBound(subject, platform, resumeID));
      return inv.ID;
    };
  }
  if (!hooks.checkHostedResume) {
    hooks.checkHostedResume = [](App& app, const std::string& id) {
      return app.hosted().checkHostedResume(id);
    };
  }
  if (!hooks.hostedRelay) {
    hooks.hostedRelay = [](App& app) { return app.hosted().hostedRelay(); };
  }
  if (!hooks.approveHostedInstallation) {
    hooks.approveHostedInstallation = [](App& app, const std::string& id,
                                         const std::string& fingerprint) {
      return app.hosted().approveHostedInstallationBound(id, fingerprint);
    };
  }
  // The order follows the references: Host needs Owner, for example, and Owner needs Workspace.
  // Moving a line above one it depends on would dereference an empty pointer.
  core_ = std::make_unique<Core>(*this, opts);
  workspace_ = std::make_unique<Workspace>(*core_, opts);
  owner_ = std::make_unique<Owner>(*core_, *workspace_, opts);
  host_ = std::make_unique<Host>(*core_, *owner_, opts);
  telemetry_ = std::make_unique<Telemetry>(*core_, *host_, opts);
  assistant_ = std::make_unique<Assistant>(*core_, *workspace_, *host_, opts);
  externalAI_ = std::make_unique<ExternalAI>(*core_, *owner_, *assistant_, opts);
  checks_ = std::make_unique<Checks>(*core_, *host_, *assistant_, opts);
  investigations_ = std::make_unique<Investigations>(*core_, *checks_, *assistant_, opts);
  // Investigations needs Checks at construction, so the call back from Checks is attached once
  // both exist.
  checks_->fleetInvestigate = [this](const base::Context& ctx,
                                     const std::shared_ptr<FleetTask>& job) {
    investigations_->run(ctx, job);
  };
  onboarding_ = std::make_unique<Onboarding>(*core_, opts);
  opsAccount_ = std::make_unique<OpsAccount>(*core_, opts);
  hosted_ = std::make_unique<Hosted>(*core_, *onboarding_, *opsAccount_, opts);
  backup_ = std::make_unique<Backup>(*core_);
  update_ = std::make_unique<Update>(*core_, opts);

  // Calls upward go through seams that only the composition fills.
  core_->setDeviceWork({
      .runningLocked = [this] { return workspace_->deviceWorkRunningLocked(); },
      .takeSessionsLocked =
          [this]() -> std::function<void()> {
        // The sessions are taken out under the lock and moved into the returned function, which
        // lets the caller close them later, after releasing it.
        return [sessions = owner_->takeOwnerFileSessionsLocked()]() mutable {
          for (ownerFileSession& s : sessions) Call(s.Close);
        };
      },
  });
  // Work counts as busy if one of the four probes says so. The conversation and approval probes
  // are separate because they are not among the calls made under the lock.
  core_->setSealProbes({
      .busyLocked =
          [this] {
            return workspace_->deviceWorkRunningLocked() || host_->commandsRunningLocked() ||
                   checks_->checkRunningLocked() || checks_->fleetWorkingLocked();
          },
      .conversationsBusy = [this] { return assistant_->conversationsBusy(); },
      .approvalsPending = [this] { return externalAI_->approvalsPending(); },
  });
  workspace_->setSeams({
      .cachedMetrics =
          [this](const std::vector<admincore::DeviceView>& rows,
                 const admincore::IdentityView& identity) {
            std::vector<base::JsonValue> out;
            // Each snapshot is turned into a JSON value by way of its text; one that does not
            // parse is left out of the result.
            for (const DeviceMetrics& m : telemetry_->cachedHostSnapshots(rows, identity)) {
              if (auto v = base::ParseJSON(base::ToJSON(m))) out.push_back(std::move(*v));
            }
            return out;
          },
      .retireOwnerLocked = [this](const std::string& instance) -> std::function<void()> {
        std::optional<ownerFileSession> retired = owner_->retireLocked(instance);
        // With nothing to close the result is an empty function, which has to be tested before it
        // is called.
        if (!retired || !retired->Close) return {};
        return std::move(retired->Close);
      },
      .tunnelEnded = [this](const std::string& id) { owner_->forgetRemoteDesktop(id); },
  });
}

App::~App() {
  // A running download is one of the core's tasks: it ends before they are
  // waited for.
  update_->close();
  externalAI_->closeServer();
  // Only the console's own work is closed here, while Shutdown closes everything.
  workspace_->closeAll(/*only_own=*/true);
  core_->waitTasks();
}

base::Result<std::unique_ptr<App>> App::NewApp() { return NewAppWith({}); }

// Construction is split in two because a constructor cannot return an error. If load fails, the
// unique_ptr destroys the App through its normal destructor. The file mode hook runs last, as it
// needs the loaded configuration.
base::Result<std::unique_ptr<App>> App::NewAppWith(AppOptions opts) {
  TRY(CompilePatterns());
  // The defaults fail before anything is built when the home is unusable.
  TRY(defaultDesktopConfig());
  if (opts.configPath.empty()) {
    opts.configPath = TRY(adminconfig::DefaultPath());
  }
  std::unique_ptr<App> app(new App(std::move(opts)));
  TRY(app->core_->load());
  Call(app->core_->hooks().syncOwnerFileModes, *app, app->core_->GetConfig());
  return app;
}

// The trial seal, the core and the external AI start in that order, and the watch for an aborted
// trial begins last.
void App::Startup(const base::Context& shell_ctx) {
  // A console on trial is sealed before anything of it runs.
  update_->BeginUpdateTrial();
  core_->started(shell_ctx);
  Call(core_->hooks().startExternalAI, *this);
  update_->watchTrialAbort();
}

// Saves the fleet checkpoint first, then cancels work, then closes what that work was using.
void App::Shutdown(const base::Context&) {
  const Hooks& hooks = core_->hooks();
  // The checkpoint hook takes the main lock itself: call it with none held.
  if (std::shared_ptr<FleetTask> fleet = checks_->fleetTask()) {
    Call(hooks.noteFleetCheckpoint, *this, fleet);
  }
  Call(hooks.stopExternalAI, *this, core_->sealed());
  Call(hooks.cancelNetworkTopology, *this);
  assistant_->cancelAll();

  // Returns the fleet task it cancelled, if there was one, so that the hook below can be called
  // for it once the lock is free.
  std::shared_ptr<FleetTask> fleet = checks_->cancelAll();
  host_->close();
  // A refresh begun since the cancel above would run a whole cycle: none
  // starts from here, and the one running ends before what it uses closes.
  telemetry_->closeNetworkTopology();
  std::vector<ownerFileSession> sessions;
  {
    // The lock covers only taking the sessions. They are closed further down without it, so a slow
    // close does not hold up other users of the lock.
    std::lock_guard lock(core_->mu);
    sessions = owner_->takeOwnerFileSessionsLocked();
  }
  if (fleet) Call(hooks.cancelFleetTask, *this, fleet);

  workspace_->closeAll(/*only_own=*/false);
  for (ownerFileSession& s : sessions) Call(s.Close);

  // The process-wide reuse pool closes here, after everything that used it.
  Call(hooks.closeReusableConnections, *this);
  Call(hooks.flushLocalTraffic, *this);
}

}  // namespace quarrix::desktop
