// The console's composition: the core every feature shares and the
// features built on it, in their order. The page's method table binds each
// row to the feature that answers it; Startup and Shutdown run the window
// shell's hooks across all of them.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/backup/backup.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/core.h"
#include "internal/desktop/externalai/externalai.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/investigations/investigations.h"
#include "internal/desktop/hosted/hosted.h"
#include "internal/desktop/onboarding/onboarding.h"
#include "internal/desktop/opsaccount/account.h"
#include "internal/desktop/options.h"
#include "internal/desktop/owner/owner.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/desktop/update/update.h"
#include "internal/desktop/workspace/workspace.h"

namespace quarrix::desktop {

// Fills the hooks that start the outside-AI service with the console and
// stop it at shutdown.
void UseExternalAI(Hooks& hooks);

class App {
 public:
  // Loads the configuration (a missing file keeps the defaults) and builds
  // the current device client.
  static base::Result<std::unique_ptr<App>> NewApp();
  static base::Result<std::unique_ptr<App>> NewAppWith(AppOptions opts);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the shells and tunnels still running and waits for their tasks.
  ~App();

  // The window shell's start hook: stores its context (which carries the
  // event delivery) and starts the external AI service.
  void Startup(const base::Context& ctx);
  // The window shell's stop hook.
  void Shutdown(const base::Context& ctx);

  Core& core() { return *core_; }
  Workspace& workspace() { return *workspace_; }
  Owner& owner() { return *owner_; }
  Host& host() { return *host_; }
  Telemetry& telemetry() { return *telemetry_; }
  Assistant& assistant() { return *assistant_; }
  ExternalAI& externalAI() { return *externalAI_; }
  Checks& checks() { return *checks_; }
  Investigations& investigations() { return *investigations_; }
  Onboarding& onboarding() { return *onboarding_; }
  OpsAccount& opsAccount() { return *opsAccount_; }
  Hosted& hosted() { return *hosted_; }
  Backup& backup() { return *backup_; }
  Update& update() { return *update_; }

 private:
  explicit App(AppOptions opts);

  // In the features' order: each is built on those above it and goes after
  // those below it.
  std::unique_ptr<Core> core_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Telemetry> telemetry_;
  std::unique_ptr<Assistant> assistant_;
  std::unique_ptr<ExternalAI> externalAI_;
  // Built after the checks but destroyed after them: the fleet task's
  // threads, which the checks join, run investigations.
  std::unique_ptr<Investigations> investigations_;
  std::unique_ptr<Checks> checks_;
  std::unique_ptr<Onboarding> onboarding_;
  std::unique_ptr<OpsAccount> opsAccount_;
  std::unique_ptr<Hosted> hosted_;
  std::unique_ptr<Backup> backup_;
  std::unique_ptr<Update> update_;
};

}  // namespace quarrix::desktop
