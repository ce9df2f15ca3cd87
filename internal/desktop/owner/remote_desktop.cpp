// Remote desktop: a loopback tunnel to the device's desktop port, a probe
// of the service through it, a private RDP connection file when needed, and
// the native client opened on the tunnel's end. One session per tunnel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/desktop/owner/internal.h"
#include "internal/remoteview/remoteview.h"

namespace quarrix::desktop {
namespace {

// Serves both as the tunnel's requested lifetime and as the session's expiry, so the two change
// together.
constexpr int64_t kDesktopMinutes = 30;

// RFC 3339 with the fraction of the second (trailing zeros dropped) and the
// local offset, as the page shows it.
std::string localRFC3339Nano(base::WallTime t) {
  const auto since = t.time_since_epoch();
  // Rounding down keeps the fraction non-negative before 1970 too: -0.25 s gives -1 whole second
  // and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  ::localtime_r(&whole, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    char frac[32];
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes ".005000000" and then
    // ".005". The trimming loop ends at a nonzero digit because nanos is not 0 here.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // Offsets stay within a day.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char zone[32];
  // The sign is taken from offset and the digits from its absolute value: -12600 s is 210 minutes,
  // printed as "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

// An empty TMPDIR counts as unset and gives /tmp.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

base::Error fileUnwritable() {
  return base::Error("desktop-launch-file: cannot write private connection file");
}

// A new private connection file holding content; its path.
base::Result<std::string> writeConnectionFile(const std::string& content) {
  const std::string name = TRY(desktopID());
  const std::string path = base::JoinPath(tempDir(), "sorvane-desktop-" + name + ".rdp");
  // O_EXCL together with O_NOFOLLOW makes the call fail if anything, even a link, already has this
  // name, so no existing file is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("create %s: %w", path, base::ErrnoError(errno));
  // The mode given to open is reduced by the process's umask; fchmod sets exactly 0600 whatever
  // the umask is.
  bool written = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // A short write advances done and the loop goes on from there. An interrupted call is repeated;
  // a result of 0 or another error ends the loop as a failure.
  while (written && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write at close, so its result counts too. After a failure
  // the partial file is removed.
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(path.c_str());
    return fileUnwritable();
  }
  return path;
}

}  // namespace

// Marks the device as starting, then relaunches a matching unexpired session or prepares a new
// one. The marker is per device, so a second start is refused even for another protocol or port.
base::Result<RemoteDesktopOpened> Owner::StartRemoteDesktop(std::string instance,
                                                          std::string protocol, int64_t port) {
  const std::string target = TRY(remoteview::Target(protocol, port));
  {
    std::lock_guard lock(core.mu);
    if (remoteDesktopStarting[instance]) {
      return base::Error("desktop-opening: this device is already opening a desktop client");
    }
    remoteDesktopStarting[instance] = true;
  }
  // Created after the refusal above, so a refused call cannot clear the marker of the start in
  // progress. It takes core.mu itself, so this function must not hold that mutex when it returns.
  base::ScopeExit clear([this, &instance] {
    std::lock_guard lock(core.mu);
    remoteDesktopStarting.erase(instance);
  });
  // Done before a tunnel is opened, so a failure here leaves nothing to undo.
  const remoteview::Client viewer = TRY(remoteview::Find(protocol));

  // An expired session cannot be launched again: a new one is opened
  // instead of failing until its tunnel ends.
  const base::MonoTime now_mono = core.monoNow();
  const Listed<RemoteDesktopOpened> sessions = GetRemoteDesktopSessions();
  for (const RemoteDesktopOpened& s : *sessions) {
    if (s.Instance == instance && s.Protocol == protocol && s.Target == target &&
        now_mono < s.expiresMono) {
      // openRemoteDesktop checks the session again, as it may have closed since the list was
      // copied. A failure is returned as it is, without trying a new tunnel.
      TRY(openRemoteDesktop(s.ID, viewer));
      return s;
    }
  }

  RemoteDesktopOpened opened = TRY(prepareRemoteDesktop(instance, protocol, port));
  // The session is already registered at this point, so a failed launch must both stop the tunnel
  // and drop the entry with its connection file.
  if (base::Status launched = openRemoteDesktop(opened.ID, viewer); !launched) {
    base::IgnoreError(workspace.StopTunnel(opened.ID));
    forgetRemoteDesktop(opened.ID);
    return launched.error();
  }
  return opened;
}

base::Result<RemoteDesktopOpened> Owner::prepareRemoteDesktop(const std::string& instance,
                                                            const std::string& protocol,
                                                            int64_t port) {
  const std::string target = TRY(remoteview::Target(protocol, port));
  // Both clocks are read before the tunnel starts, so the session's 30 minutes begin no later than
  // the tunnel's.
  const base::WallTime began = core.now();
  const base::MonoTime began_mono = core.monoNow();
  // Port 0 asks the system for a free port. The address actually bound comes back in
  // tunnel.Listen, which the probe and the connection file use.
  const TunnelOpened tunnel =
      TRY(workspace.StartTunnelForDevice(instance, "127.0.0.1:0", target, kDesktopMinutes));
  // Until Release() is called, each return below stops the tunnel, including those hidden in TRY.
  base::ScopeExit stop([this, id = tunnel.ID] { base::IgnoreError(workspace.StopTunnel(id)); });
  TRY(remoteview::Probe(core.context(), protocol, tunnel.Listen));

  RemoteDesktopOpened r;
  r.Mode = tunnel.Mode;
  r.ID = tunnel.ID;
  r.Instance = tunnel.Instance;
  r.Listen = tunnel.Listen;
  r.Target = tunnel.Target;
  r.Protocol = protocol;
  r.ExpiresAt = localRFC3339Nano(began + std::chrono::minutes(kDesktopMinutes));
  r.expiresMono = began_mono + std::chrono::minutes(kDesktopMinutes);
  if (protocol == "rdp") {
    const std::string content = TRY(remoteview::RDPFile(tunnel.Listen));
    r.launchFile = TRY(writeConnectionFile(content));
  }
  bool entered = false;
  {
    std::lock_guard lock(core.mu);
    // The tunnel may have ended during the probe. Checking it and adding the entry under one lock
    // keeps a session from being registered for a tunnel that is already gone.
    const std::string* of = workspace.tunnelInstanceLocked(tunnel.ID);
    if (workspace.tunnelLocked(tunnel.ID) && of && *of == instance) {
      remoteDesktops[tunnel.ID] = r;
      entered = true;
    }
  }
  if (!entered) {
    // The file has no map entry yet, so forgetRemoteDesktop could not find it and it must be
    // removed here.
    if (!r.launchFile.empty()) ::unlink(r.launchFile.c_str());
    return base::Error("desktop-closed: transport closed during preparation");
  }
  stop.Release();
  return r;
}

// Takes the session, the tunnel and the settings in one locked step, so they belong to the same
// moment, then compares them without the lock. Both the first launch and later ones pass through
// these checks.
base::Status Owner::openRemoteDesktop(const std::string& tunnel_id,
                                    const remoteview::Client& viewer) {
  std::optional<RemoteDesktopOpened> session;
  std::shared_ptr<admincore::ManagedTunnel> tunnel;
  std::string tunnel_instance;
  bool switch_on = false;
  {
    std::lock_guard lock(core.mu);
    if (auto it = remoteDesktops.find(tunnel_id); it != remoteDesktops.end()) session = it->second;
    if (const managedTunnel* t = workspace.tunnelLocked(tunnel_id)) tunnel = t->tunnel;
    if (const std::string* of = workspace.tunnelInstanceLocked(tunnel_id)) tunnel_instance = *of;
    switch_on = !core.config.Capabilities.TunnelDisabled;
    for (const DeviceConnection& c : core.config.Connections) {
      if (c.Instance == tunnel_instance) {
        // A device's own setting overrides the general one in both directions: with TunnelDisabled
        // true and TunnelEnabled true the result is on. An unset value leaves the general one.
        if (c.TunnelEnabled) switch_on = *c.TunnelEnabled;
        break;
      }
    }
  }
  bool matches = session && tunnel && session->Instance == tunnel_instance &&
                 core.monoNow() < session->expiresMono;
  if (matches) {
    // The live endpoints must equal the recorded ones, because the viewer is given the recorded
    // address.
    const admincore::TunnelInfo info = tunnel->Info();
    matches = info.Listen == session->Listen && info.Target == session->Target;
  }
  if (!matches) return base::Error("desktop-closed: no matching active desktop transport");
  if (!switch_on) return base::Error("TCP Tunnel is disabled for this device in Settings");
  return viewer.Open(session->Protocol, session->Listen, session->launchFile);
}

base::Status Owner::OpenRemoteDesktop(std::string tunnel_id) {
  std::optional<RemoteDesktopOpened> session;
  {
    std::lock_guard lock(core.mu);
    if (auto it = remoteDesktops.find(tunnel_id); it != remoteDesktops.end()) session = it->second;
  }
  if (!session) return base::Error("desktop-closed: no active desktop transport");
  const remoteview::Client viewer = TRY(remoteview::Find(session->Protocol));
  // Probing can take time and runs without the lock, so the expiry, the tunnel and the switch are
  // left to openRemoteDesktop afterwards.
  TRY(remoteview::Probe(core.context(), session->Protocol, session->Listen));
  return openRemoteDesktop(tunnel_id, viewer);
}

// Sessions whose tunnel is no longer listed are left out but stay in the map. Expired ones are
// included while their tunnel is listed, so callers compare expiresMono themselves.
Listed<RemoteDesktopOpened> Owner::GetRemoteDesktopSessions() {
  std::vector<RemoteDesktopOpened> out;
  std::lock_guard lock(core.mu);
  // The map's order is the identifiers' byte order.
  for (const auto& [id, s] : remoteDesktops) {
    if (workspace.tunnelLocked(id)) out.push_back(s);
  }
  return out;
}

// The path is copied before the entry is erased, and the file is removed after the lock is
// released. An unknown identifier does nothing, so a repeated call is allowed.
void Owner::forgetRemoteDesktop(const std::string& tunnel_id) {
  std::string file;
  {
    std::lock_guard lock(core.mu);
    auto it = remoteDesktops.find(tunnel_id);
    if (it == remoteDesktops.end()) return;
    file = it->second.launchFile;
    remoteDesktops.erase(it);
  }
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace quarrix::desktop
