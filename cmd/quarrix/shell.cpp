/*
 * Runs the device's shell and turns its end into an exit status for this process. The selector is
 * resolved through the configuration file, and the result supplies the client's settings. With the
 * owner flag, the account is first looked up in the local state file and attached to the context
 * the shell runs under, so a refusal comes before a client is built.
 */
#include "cmd/quarrix/shell.h"

#include "internal/adminconfig/adminconfig.h"
#include "internal/admincore/client.h"
#include "internal/state/state.h"

namespace quarrix::cli {

namespace {

// The owner account of the device's active pairing under the connection's
// subject, the first in key order.
base::Result<std::string> ownerAccount(const adminconfig::Config& cfg,
                                       const adminconfig::Resolved& r) {
  if (!cfg.OwnerEnabled(r.Connection)) {
    return base::Error("Owner superuser access is disabled for this device in Settings");
  }
  // This switch covers the whole fleet and applies even when the device's own owner access is on.
  if (!cfg.VibecodingOwnerEnabled()) {
    return base::Error("external Owner access is disabled; use the embedded terminal");
  }
  const state::Data data = TRY(state::Store{r.Client.StatePath}.Load());
  // The first paired entry for this instance and subject decides; later ones are not consulted,
  // even when it is refused.
  for (const auto& [key, p] : data.Pairings) {
    if (p.Peer.DeviceInstanceID != r.Connection.Instance ||
        p.Peer.SubjectID != r.Connection.Subject || p.Status != "paired") {
      continue;
    }
    if (p.AuthorizationKind == "delegation") {
      return base::Error("delegated access cannot use native Owner execution");
    }
    // A pairing without an account ends in the same error as no pairing at all.
    if (p.Permissions.OwnerAccount.empty()) break;
    return p.Permissions.OwnerAccount;
  }
  return base::Error("device grants no native Owner account");
}

}  // namespace

base::Result<ShellArgs> ParseShellArgs(const std::vector<std::string>& args) {
  const base::Error usage("usage: quarrix shell <instance> [--owner] --config <path>");
  ShellArgs a;
  for (size_t i = 0; i < args.size(); i++) {
    // A second flag fails this test and, as it starts with a dash, the instance test too, so it
    // ends in the usage error.
    if (args[i] == "--owner" && !a.Owner) {
      a.Owner = true;
    } else if (args[i] == "--config" && a.Config.empty() && i + 1 < args.size() &&
               !args[i + 1].empty()) {
      // The increment steps over the value so that it is not read again as the instance.
      a.Config = args[++i];
    } else if (a.Instance.empty() && !args[i].empty() && !args[i].starts_with("-")) {
      a.Instance = args[i];
    } else {
      return usage;
    }
  }
  if (a.Instance.empty() || a.Config.empty()) return usage;
  return a;
}

base::Result<int> RunShell(const base::Context& ctx, const ShellArgs& a) {
  const adminconfig::Config cfg = TRY(adminconfig::Load(a.Config));
  const adminconfig::Resolved resolved = TRY(cfg.Resolve(a.Instance));
  base::Context run = ctx;
  // Without the flag the context passes through unchanged and the pairings are never read.
  if (a.Owner) run = admincore::WithOwnerAccount(ctx, TRY(ownerAccount(cfg, resolved)));
  const admincore::Client client = TRY(admincore::New(resolved.Client));
  // Empty options: this process's terminal, its size and raw mode.
  admincore::ShellOutcome outcome = client.Shell(run, terminal::ClientOptions{});
  if (!outcome.Err) return outcome.Err.error();
  // The usual shell convention for death by a signal: signal 15 gives 143.
  if (outcome.Exit.Signal != 0) return 128 + outcome.Exit.Signal;
  return outcome.Exit.Code;
}

}  // namespace quarrix::cli
