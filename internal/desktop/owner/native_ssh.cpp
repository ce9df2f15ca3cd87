// Native SSH access: the managed SSH configuration installed for the
// owner's own OpenSSH client, the devices' SSH names kept in step with it,
// and a copyable port-forward command.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/ipaddr.h"
#include "internal/base/strings.h"
#include "internal/desktop/owner/internal.h"

namespace quarrix::desktop {
namespace {

// Finds the command-line program, has an SSH configuration rendered or installed around it, and
// builds ssh arguments and a port-forward command from the resulting path and device names.
// Preparing installs the configuration, while getting only renders it. A name change takes the
// main lock, then the install lock, writes the desktop configuration and installs from it; if the
// install fails, the old configuration is written back. The configuration in memory follows what
// the file ends up holding.
constexpr std::string_view kSystemCLI = "/usr/local/bin/quarrix";

// stat follows links, so a link to a regular file counts. st is left filled for callers that go on
// to test the mode bits.
bool RegularFile(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The system path wins over the one under home: for "/home/a" that is
// "/home/a/.local/bin/quarrix". With neither present it still answers the system path, so the
// result does not prove that the program exists.
std::string desktopCLIPathIn(std::string_view home) {
  struct stat st {};
  if (RegularFile(std::string(kSystemCLI), st)) return std::string(kSystemCLI);
  if (!home.empty()) {
    std::string user = base::JoinPath(base::JoinPath(base::JoinPath(home, ".local"), "bin"), "quarrix");
    if (RegularFile(user, st)) return user;
  }
  return std::string(kSystemCLI);
}

std::string terminalQuote(std::string_view text) { return ownerssh::ShellQuote(text); }

base::Result<std::string> ownerSSHForwardSpec(std::string_view local, std::string_view remote) {
  auto l = base::ParseIPPort(local);
  // Comparing the parsed form with the input accepts only the canonical spelling, so the text
  // checked is exactly the text that ssh receives.
  if (!l || !l->ip.IsLoopback() || l->port == 0 || l->String() != local) {
    return base::Error(
        "Owner SSH mapping needs a loopback IP and a fixed local port, for example "
        "127.0.0.1:11443 (not port 0)");
  }
  auto r = base::ParseIPPort(remote);
  if (!r || r->port == 0 || r->String() != remote || r->ip.IsUnspecified() ||
      r->ip.IsMulticast()) {
    return base::Error(
        "remote target must be an exact reachable IP:port, for example 192.168.1.68:10443");
  }
  return l->String() + ":" + r->String();
}

base::Result<std::string> ownerSSHForwardCommand(std::string_view config_path,
                                                 std::string_view name, std::string_view local,
                                                 std::string_view remote) {
  const std::string spec = TRY(ownerSSHForwardSpec(local, remote));
  // -N runs no remote command, ExitOnForwardFailure ends ssh when the port cannot be bound, and
  // the two Control options keep this connection apart from a shared one.
  return "ssh -F " + terminalQuote(config_path) +
         " -N -o ExitOnForwardFailure=yes -o ControlMaster=no -o ControlPath=none -L " +
         terminalQuote(spec) + " " + terminalQuote(name);
}

std::string Owner::desktopCLIPath() { return desktopCLIPathIn(core.homeDir().value_or("")); }

base::Result<NativeSSHAccess> Owner::prepareNativeSSHAccess(const ownerssh::InstallLock* held) {
  const std::string dir = TRY(core.homeDir());
  const std::string program = desktopCLIPathIn(dir);
  struct stat st {};
  // Needed because the lookup may answer a path with nothing there. Mode 0644 has no execute bit
  // and is refused; 0755 passes.
  if (!RegularFile(program, st) || (st.st_mode & 0111) == 0) {
    return base::Errorf("install the current Quarrix CLI at %s first", program);
  }
  // A caller already holding the install lock passes it on, so that Install uses that lock.
  ownerssh::Installed installed =
      TRY(held ? ownerssh::Install(*held, core.ConfigPath(), program, dir)
               : ownerssh::Install(core.ConfigPath(), program, dir));
  return NativeSSHAccess{std::move(installed.ConfigPath), std::move(installed.Entries)};
}

base::Result<NativeSSHAccess> Owner::PrepareNativeSSHAccess() {
  return prepareNativeSSHAccess(nullptr);
}

base::Result<NativeSSHAccess> Owner::GetNativeSSHAccess() {
  const std::string dir = TRY(core.homeDir());
  ownerssh::Rendered r = TRY(ownerssh::Render(
      core.ConfigPath(), desktopCLIPathIn(dir), base::JoinPath(base::JoinPath(dir, ".ssh"), "quarrix")));
  return NativeSSHAccess{std::move(r.ConfigPath), std::move(r.Entries)};
}

base::Result<std::vector<std::string>> Owner::nativeSSHArgs(std::string_view instance) {
  // Checked first, so a device without owner access is refused before anything is installed.
  TRY(core.ownerAccess(instance));
  const NativeSSHAccess access = TRY(PrepareNativeSSHAccess());
  for (const ownerssh::Entry& e : access.Entries) {
    if (e.Instance != instance) continue;
    if (!e.Available) return base::Error(e.Reason);
    return std::vector<std::string>{"-F", access.ConfigPath, e.Alias};
  }
  return base::Error("device has no native SSH profile");
}

base::Result<std::string> Owner::OwnerSSHForwardCommand(std::string instance, std::string local,
                                                      std::string remote) {
  // Checked before nativeSSHArgs, which installs the configuration, so a bad address changes
  // nothing on disk.
  TRY(ownerSSHForwardSpec(local, remote));
  const std::vector<std::string> args = TRY(nativeSSHArgs(instance));
  return ownerSSHForwardCommand(args[1], args[2], local, remote);
}

base::Result<NativeSSHAccess> Owner::UpdateNativeSSHName(std::string instance, std::string name) {
  return changeNativeSSHName(instance, name, false);
}

base::Result<NativeSSHAccess> Owner::DeleteNativeSSHHistory(std::string instance,
                                                          std::string name) {
  return changeNativeSSHName(instance, name, true);
}

base::Result<NativeSSHAccess> Owner::changeNativeSSHName(std::string_view instance,
                                                       std::string_view name, bool remove) {
  std::lock_guard lock(core.mu);
  // After the main lock: no preparation renders between the write and the
  // install, so none can bring back names this change removes.
  const ownerssh::InstallLock installing;
  const DesktopConfig old = core.config;
  const adminconfig::Config view = desktopSSHConfig(old);
  adminconfig::Config changed;
  if (remove) {
    changed = TRY(view.RemoveHistoricalSSH(instance, name));
  } else {
    const std::string dir = TRY(core.homeDir());
    // Only a new name needs this check; a removal merely takes an existing one away.
    TRY(ownerssh::CheckUserName(name, dir));
    changed = TRY(view.RenameSSH(instance, name));
  }
  DesktopConfig next = core.configToWriteLocked();
  next.NativeSSHAliases = changed.NativeSSHAliases;
  // Must precede the install, which is given this file's path. If the write fails, memory keeps
  // the old names.
  TRY(writeConfig(core.ConfigPath(), next));
  auto prepared = prepareNativeSSHAccess(&installing);
  if (prepared) {
    core.config = std::move(next);
    return prepared;
  }
  if (base::Status restored = writeConfig(core.ConfigPath(), old); !restored) {
    // The file keeps the new names: so does memory.
    core.config = std::move(next);
    return base::Join(prepared.error(), restored.error());
  }
  // Installs the old names again after the file was restored. A failure here is dropped, and the
  // caller gets the first error.
  base::IgnoreError(prepareNativeSSHAccess(&installing));
  return prepared.error();
}

}  // namespace quarrix::desktop
