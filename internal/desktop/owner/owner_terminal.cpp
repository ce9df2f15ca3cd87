// Owner terminals: a device's shell or the owner's SSH client opened in a
// window of the system's terminal application, and the owner SSH tunnel
// that such a terminal and the embedded owner shell connect through.
#include <mutex>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/files.h"
#include "internal/base/ipaddr.h"
#include "internal/desktop/owner/internal.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {
namespace {

// patterns() aborts unless CompilePatterns has run, so that call must come before the first use of
// this check. An empty string, 31 digits or an uppercase digit fails.
bool validInstance(std::string_view instance) {
  return RE2::FullMatch(instance, patterns().LowerHex32);
}

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,252}$": nothing a shell would interpret.
bool plainAlias(std::string_view alias) {
  // The empty check has to precede alias[0] below. The limit of 253 is one leading character plus
  // up to 252 more.
  if (alias.empty() || alias.size() > 253) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(alias[0])) return false;
  for (char c : alias.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

base::Error aiAuthorizationOn() {
  return base::Error(
      "AI authorization is enabled; use the embedded terminal or an authorized CLI command");
}

}  // namespace

// The command is a single line for a shell, so callers quote or check the variable parts before
// joining them.
base::Status Owner::openOwnerTerminal(const std::string& command) {
  return terminalLauncher(core.context(), command);
}

// Picks one of three routes. A device with a native owner account goes to the CLI shell, which
// refuses while AI authorization is on. Otherwise AI authorization selects the owner tunnel, and
// without it ssh runs directly on the managed configuration.
base::Status Owner::OpenNativeSSH(std::string instance) {
  const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
  if (!account.empty()) return OpenNativeShell(std::move(instance));
  if (core.GetConfig().AIAuthorization.Enabled) {
    // The tunnel keeps running; its events report it.
    TRY(OpenNativeOwnerShell(std::move(instance)));
    return base::Ok();
  }
  // The elements are used by position: args[1] as the configuration file after -F and args[2] as
  // the destination. A change to the order in nativeSSHArgs must be matched here.
  const std::vector<std::string> args = TRY(nativeSSHArgs(instance));
  return openOwnerTerminal("/usr/bin/ssh -F " + terminalQuote(base::CleanPath(args[1])) + " " +
                           terminalQuote(args[2]));
}

base::Status Owner::OpenNativeShell(std::string instance) {
  if (core.GetConfig().AIAuthorization.Enabled) return aiAuthorizationOn();
  if (!validInstance(instance)) return base::Error("invalid device instance");
  // The client itself is not needed. The call is made for its failure, so an unusable device is
  // reported here and not inside a new terminal window.
  TRY(core.clientForDevice(instance));
  const std::string command = TRY(nativeShellCommand(instance));
  return openOwnerTerminal(command);
}

base::Result<std::string> Owner::nativeShellCommand(std::string_view instance) {
  if (!validInstance(instance)) return base::Error("invalid device instance");
  const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
  std::string suffix;
  if (!account.empty()) {
    // An unset capability allows external access; an explicit false refuses it. Devices without a
    // native owner account skip this test.
    const std::optional<bool> external = core.GetConfig().Capabilities.VibecodingOwner;
    if (external.has_value() && !*external) {
      return base::Error("external Owner access is disabled; use the embedded terminal");
    }
    suffix = " --owner";
  }
  // The instance is joined unquoted because the check above limits it to 32 hexadecimal digits.
  // The two paths may hold spaces or quotes, so they go through terminalQuote.
  return terminalQuote(desktopCLIPath()) + " shell " + std::string(instance) + suffix +
         " --config " + terminalQuote(core.ConfigPath());
}

base::Result<TunnelOpened> Owner::StartOwnerSSHTunnel(std::string instance) {
  return workspace.startOwnerSSHTunnel(std::move(instance));
}

base::Status Owner::OpenOwnerSSHTerminal(std::string tunnel_id, std::string alias) {
  // Copies the shared pointer and the instance under core.mu, then calls Info() after the lock is
  // released. The copied pointer keeps the tunnel alive if it is removed meanwhile.
  auto lookup = [&]() -> std::optional<std::pair<admincore::TunnelInfo, std::string>> {
    std::shared_ptr<admincore::ManagedTunnel> t;
    std::string instance;
    {
      std::lock_guard lock(core.mu);
      const managedTunnel* found = workspace.tunnelLocked(tunnel_id);
      const std::string* of = workspace.tunnelInstanceLocked(tunnel_id);
      if (found == nullptr || of == nullptr || !found->tunnel) return std::nullopt;
      t = found->tunnel;
      instance = *of;
    }
    return std::make_pair(t->Info(), instance);
  };
  auto found = lookup();
  if (!found || found->first.Target != kOwnerSSHTarget) {
    return base::Error("an active Owner SSH tunnel is required");
  }
  const std::string instance = found->second;
  const std::string host_alias = TRY(core.ownerAccess(instance));
  // The caller's alias is compared with the configured one, so a value read before a settings
  // change is refused and not used for the host key lookup.
  if (alias != host_alias) return base::Error("Owner terminal alias differs from Settings");
  const std::string user = core.ownerSSHUser(instance);
  // No lock was held while the alias and user were read, so the tunnel may have closed since. The
  // second lookup detects that and supplies the port for the command.
  auto again = lookup();
  std::optional<base::IPPort> endpoint;
  if (again) {
    if (auto p = base::ParseIPPort(again->first.Listen)) endpoint = *p;
  }
  // The user goes into the command line unquoted: it is checked here as
  // well, whatever wrote the configuration.
  if (!endpoint || endpoint->ip.String() != "127.0.0.1" || endpoint->port == 0 ||
      !plainAlias(alias) || !adminconfig::ValidOwnerUser(user)) {
    return base::Error("invalid Owner SSH endpoint or host identity alias");
  }
  // HostKeyAlias makes ssh look up the device's key under its alias, since tunnels to different
  // devices share 127.0.0.1. With StrictHostKeyChecking=yes an unknown or changed key ends the
  // connection. The file /dev/null keeps the user's and the system's ssh configuration from
  // altering these options.
  return openOwnerTerminal(
      "/usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=yes -o HostKeyAlias=" + alias +
      " -o HostName=127.0.0.1 -o ProxyCommand=none -o ProxyJump=none -o ControlPath=none -p " +
      std::to_string(endpoint->port) + " " + user + "@127.0.0.1");
}

// The alias is read first, so a device without owner access fails before a tunnel exists. If the
// terminal does not open, the tunnel is stopped again and the caller gets the terminal's error,
// not that of the stop.
base::Result<TunnelOpened> Owner::OpenNativeOwnerShell(std::string instance) {
  const std::string alias = TRY(core.ownerAccess(instance));
  const TunnelOpened tunnel = TRY(StartOwnerSSHTunnel(std::move(instance)));
  if (base::Status opened = OpenOwnerSSHTerminal(tunnel.ID, alias); !opened) {
    base::IgnoreError(workspace.StopTunnel(tunnel.ID));
    return opened.error();
  }
  return tunnel;
}

}  // namespace quarrix::desktop
