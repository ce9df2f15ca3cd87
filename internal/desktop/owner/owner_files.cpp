// Owner file mode: which devices may work on files with the owner's own
// rights, the per-device mode table, the cached SFTP session of each device
// with its reuse rules, and owner file operations one at a time per device,
// audited and bounded in time. The native road (the agent's owner-native
// stream) is taken when the pairing grants an owner account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_utf8.h"
#include "internal/base/scope.h"
#include "internal/desktop/owner/internal.h"
#include "internal/ownersftp/ownersftp.h"
#include "internal/ownerssh/exec.h"
#include "internal/sftp/sftp.h"
#include "internal/state/state.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// Age limit of a cached session, measured on the monotonic clock from the end of its connecting.
// At exactly 18 minutes it no longer fits, and ownerSFTPContext connects anew.
constexpr auto kSessionReuse = 18min;
// A session that connected or answered a probe less than 30 seconds ago is handed out without
// another round trip.
constexpr auto kProbeFresh = 30s;
constexpr std::string_view kSSHTarget = "127.0.0.1:22";
// Unfinished downloads carry this prefix and a random number, in the same folder as the final
// name, so putting the file in place never crosses a file system.
constexpr std::string_view kDownloadPrefix = ".quarrix-download-";

// The result points into cfg and is valid only as long as cfg is. The first entry with this
// instance wins; null means the device has no entry, which the helpers below turn into their
// defaults.
const DeviceConnection* connectionOf(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

// The device's own setting wins even when it is false; the general default counts only when the
// device has no entry or its entry leaves the choice open.
bool ownerEnabled(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* c = connectionOf(cfg, instance);
  if (c != nullptr && c->OwnerEnabled.has_value()) return *c->OwnerEnabled;
  return cfg.Capabilities.OwnerDefault;
}

// An alias left empty falls back to the instance ID, so the result is empty only if the instance
// is. ownerSFTPContext compares the alias it was given with this value and refuses a mismatch.
std::string configuredAlias(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* c = connectionOf(cfg, instance);
  if (c != nullptr && !c->OwnerHostAlias.empty()) return c->OwnerHostAlias;
  return std::string(instance);
}

// Falls back to root. On devices with drive roots ownerFileReady accepts neither this fallback nor
// an explicit root, so such a device needs another user named in its settings.
std::string ownerUserOf(const DesktopConfig& cfg, std::string_view instance) {
  const DeviceConnection* c = connectionOf(cfg, instance);
  if (c == nullptr || c->OwnerSSHUser.empty()) return "root";
  return c->OwnerSSHUser;
}

// Matches a slash, one ASCII letter, a colon and a slash, with or without more after it: "/C:/"
// and "/c:/Users" pass, while "/C:" is too short and "/home/" has no colon in third place. The
// size test comes first and keeps the indexing in range.
bool windowsDriveRoot(std::string_view root) {
  return root.size() > 3 && root[0] == '/' && root[2] == ':' && root[3] == '/' &&
         ((root[1] >= 'A' && root[1] <= 'Z') || (root[1] >= 'a' && root[1] <= 'z'));
}

bool anyDriveRoot(const state::Permission& p) {
  for (const std::string& r : p.FileRoots) {
    if (windowsDriveRoot(r)) return true;
  }
  return false;
}

// The limit counts bytes, not characters, and a text of exactly kRemoteTextLimit bytes still
// passes. A NUL is refused separately because it is valid UTF-8.
bool boundedText(std::string_view text) {
  return static_cast<int64_t>(text.size()) <= kRemoteTextLimit &&
         text.find('\0') == std::string_view::npos && base::ValidUTF8(text);
}

// Errors that show the session's connection is gone.
bool connectionLost(const base::Error& e) {
  return base::Is(e, base::ErrEOF) || base::Is(e, base::ErrUnexpectedEOF) ||
         base::Is(e, base::ErrBrokenPipe) || base::Is(e, base::ErrClosed) ||
         base::Is(e, sftp::ErrProtocol) || base::Is(e, sftp::ErrSessionClosed);
}

// The operation binding followed by the user's known_hosts, hashed. The
// file is opened without waiting (a FIFO there must not hang every call),
// must be a regular file, and is hashed as it is read.
base::Result<std::string> sessionBinding(const admincore::Client& c, const std::string& home) {
  const std::string binding = TRY(c.OperationBinding());
  const std::string path = base::JoinPath(base::JoinPath(home, ".ssh"), "known_hosts");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  base::ScopeExit closing([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("fstat", path, errno);
  // Checked on the open descriptor, not the path, so the file tested is the very one that is
  // hashed.
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s: %w", path, base::ErrNotRegular);
  tls::cryptoutil::Sha256Hasher h;
  h.Update(binding);
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before data arrives; that is no failure, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    h.Update(base::ByteView(buf, static_cast<size_t>(n)));
  }
  const auto digest = h.Final();
  return base::HexEncode(base::ByteView(digest.data(), digest.size()));
}

// Reads an open local file.
class fdReader final : public base::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::ErrnoError(errno);
      // Zero bytes mean end of file only when there was room to read into; for an empty buffer
      // zero is a plain success.
      if (n == 0 && !buf.empty()) return base::ErrEOF;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// Writes to an open local file and hashes what it wrote.
class hashingFdWriter final : public base::Writer {
 public:
  explicit hashingFdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(base::ByteView buf) override {
    for (;;) {
      const ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::ErrnoError(errno);
      // Only n bytes are hashed, since write may take fewer than offered. If 1000 bytes are given
      // and 600 are taken, the 600 are hashed and reported, and the other 400 enter the hash when
      // a later call writes them.
      h_.Update(base::ByteView(buf.data(), static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
  }
  // Finishes the hash, so it is called once, after the last Write.
  std::string Hex() {
    const auto d = h_.Final();
    return base::HexEncode(base::ByteView(d.data(), d.size()));
  }

 private:
  int fd_;
  tls::cryptoutil::Sha256Hasher h_;
};

// The remote file into local's folder; without overwrite the finished file
// is linked into place, so a file that appeared meanwhile stays.
base::Result<admincore::TransferResult> sftpDownload(ownersftp::Client& client,
                                                     std::string_view remote,
                                                     const LocalDestination& local,
                                                     bool overwrite) {
  sftp::Session& s = client.Protocol();
  const base::Context& sctx = client.SessionContext();
  // Lstat does not follow links, so a symbolic link is refused here even when it leads to a
  // regular file.
  const sftp::Attrs a = TRY(s.Lstat(sctx, remote));
  if ((a.Permissions & S_IFMT) != S_IFREG)
    return base::Error("remote source is not a regular file");
  const int dir = local.dir.Get();
  struct stat st {};
  // A failing fstatat is let through, because the usual reason is that the name does not exist
  // yet. An existing link, folder or device is refused, since links are not followed here either.
  if (::fstatat(dir, local.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error("local destination is not a regular file");
  }
  auto file = TRY(s.OpenFile(sctx, remote, sftp::kOpenRead));
  // Declared after file, so the remote handle is closed before the object that holds it is
  // destroyed.
  base::ScopeExit close_remote([&] { base::IgnoreError(file->Close(sctx)); });

  const base::Bytes r = TRY(base::RandomBytes(8));
  uint64_t suffix = 0;
  std::memcpy(&suffix, r.data(), sizeof suffix);
  const std::string temp = std::string(kDownloadPrefix) + std::to_string(suffix);
  const std::string temp_path = base::JoinPath(base::DirName(local.path), temp);
  // O_EXCL refuses a name that already exists, so the download never writes into another file. The
  // name is resolved against the open folder, which keeps the temporary and final files together
  // even if the folder's path is renamed meanwhile.
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", temp_path, errno);
  // Runs on success too. After a link it removes the second, temporary name; after a rename that
  // name is already gone and the unlink finds nothing. On failure it removes the partial file.
  base::ScopeExit cleanup([&] {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
  });
  hashingFdWriter w(fd);
  // No size limit applies; the time limit in ownerFileOperationContext is the bound, as it closes
  // the session and so ends this read.
  const uint64_t bytes = TRY(file->ReadTo(sctx, w, UINT64_MAX));
  // The content is flushed before the file gets its final name; otherwise a crash could leave that
  // name on a file with missing data.
  if (::fsync(fd) != 0) return base::PathError("fsync", temp_path, errno);
  const int closing = ::close(fd);
  // Marks the descriptor as closed whatever close returned, so cleanup does not close the same
  // number again after it may have been given to another file.
  fd = -1;
  if (closing != 0) return base::PathError("close", temp_path, errno);
  if (overwrite) {
    if (::renameat(dir, temp.c_str(), dir, local.name.c_str()) != 0) {
      return base::PathError("rename", local.path, errno);
    }
  } else if (::linkat(dir, temp.c_str(), dir, local.name.c_str(), 0) != 0) {
    if (errno == EEXIST) return base::Error("local destination exists");
    return base::PathError("link", local.path, errno);
  }
  // Flushing the folder makes the new name itself durable; the earlier fsync covered only the
  // file's content.
  if (::fsync(dir) != 0) return base::PathError("fsync", base::DirName(local.path), errno);
  admincore::TransferResult out;
  out.Bytes = static_cast<int64_t>(bytes);
  out.Hash = w.Hex();
  return out;
}

// One owner file operation on an SFTP session.
base::Result<OwnerFileResult> sftpOperation(const base::Context& ctx, ownersftp::Client& client,
                                            std::string_view op, std::string_view path,
                                            std::string_view target, std::string_view content,
                                            std::string_view expected, bool overwrite,
                                            OwnerLocalFile& local) {
  // Checked before the operation is chosen, so an unacceptable path fails without a request. The
  // second path of a rename gets the same check in its own branch.
  TRY(ownersftp::ValidatePath(path));
  sftp::Session& s = client.Protocol();
  // Most requests run under the session's context rather than the caller's. They are aborted by
  // invalidating the session, which is why ownerFileOperationContext ties both the caller's end
  // and the time limit to that.
  const base::Context& sctx = client.SessionContext();
  OwnerFileResult out;
  if (op == "list") {
    out.Files = TRY(client.List(ctx, path));
  } else if (op == "read") {
    auto [text, digest] = TRY(client.ReadText(path));
    out.Text.Path = std::string(path);
    out.Text.Bytes = static_cast<int64_t>(text.size());
    out.Text.Content = std::move(text);
    out.Text.SHA256 = std::move(digest);
  } else if (op == "mkdir") {
    TRY(s.Mkdir(sctx, path));
  } else if (op == "write" || op == "create-text") {
    if (!boundedText(content)) return base::Error("text exceeds bounded UTF-8 limits");
    base::BufferReader r(base::AsBytes(content));
    if (op == "create-text") {
      // Creating never replaces: the overwrite flag and the expected digest are ignored here.
      out.Transfer = TRY(client.Upload(path, r, false, ""));
    } else if (!expected.empty() || overwrite) {
      // With overwrite the digest is dropped and the file is replaced whatever it holds. Without
      // it the digest goes along, and the branch is reached only when that digest is not empty, so
      // a plain write cannot replace a file by oversight.
      out.Transfer = TRY(client.Upload(path, r, true, overwrite ? "" : expected));
    } else {
      return base::Error("expected file digest is required");
    }
  } else if (op == "remove") {
    // Chooses between the two remove requests. Because Lstat looks at the name itself, a link to a
    // folder goes to Remove, which takes away the link and not the folder.
    const sftp::Attrs a = TRY(s.Lstat(sctx, path));
    if ((a.Permissions & S_IFMT) == S_IFDIR) {
      TRY(s.Rmdir(sctx, path));
    } else {
      TRY(s.Remove(sctx, path));
    }
  } else if (op == "rename") {
    TRY(ownersftp::ValidatePath(target));
    if (overwrite) {
      // The POSIX rename extension replaces an existing target, which is what overwrite asks for.
      TRY(s.PosixRename(sctx, path, target));
    } else {
      TRY(s.Rename(sctx, path, target));
    }
  } else if (op == "upload") {
    // Takes the descriptor out of the caller's struct, so it is closed when this branch ends, also
    // on an error. If none was given, target is the name of the local source.
    base::UniqueFd opened = std::move(local.source);
    if (!opened.Valid()) {
      const std::string name(target);
      // Without waiting: a FIFO named as the source must not hang the device.
      opened = base::UniqueFd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!opened.Valid()) return base::PathError("open", name, errno);
    }
    const int fd = opened.Get();
    struct stat st {};
    // This test also covers a source the caller opened, and it turns away the FIFO that the open
    // above let through without waiting.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Error("local source is not a regular file");
    }
    fdReader r(fd);
    out.Transfer = TRY(client.Upload(path, r, overwrite, ""));
  } else if (op == "download") {
    // Needs a destination; ownerFileOperationContext has set one by the time a download gets here.
    out.Transfer = TRY(sftpDownload(client, path, *local.destination, overwrite));
  } else {
    return base::Error("unknown Owner file operation");
  }
  return out;
}

// "create-text" is absent, so the native road refuses it, though SFTP knows it. The last branch of
// desktopNativeOwnerFile relies on this list: whatever is left there is a download.
bool nativeOperation(std::string_view op) {
  return op == "list" || op == "read" || op == "mkdir" || op == "write" || op == "remove" ||
         op == "rename" || op == "upload" || op == "download";
}

}  // namespace

// Walks the paired records of the device until one decides. A record with an owner account, unless
// delegated, is enough; otherwise it must grant the local SSH target, and records without that are
// passed over. If the state cannot be loaded or no record decides, the answer is no.
bool Owner::ownerFileReady(std::string_view instance, const DesktopConfig& cfg) {
  auto data = state::Store{cfg.StatePath}.Load();
  if (!data) return false;
  const int64_t now_s = base::UnixSeconds(core.now());
  // Pairings in key order, so two matching records always decide alike.
  for (const auto& [key, r] : data->Pairings) {
    if (r.Peer.DeviceInstanceID != instance || r.Status != state::kPairingPaired) continue;
    const bool delegated = r.AuthorizationKind == "delegation";
    if (!delegated && !r.Permissions.OwnerAccount.empty()) return true;
    const auto& targets = r.Permissions.TCPTargets;
    if (std::find(targets.begin(), targets.end(), kSSHTarget) == targets.end()) continue;
    // The start is included and the end is not: with 100 and 200 as bounds, second 100 is
    // accepted, 199 too, and 200 is refused. An expired delegation ends the search, so later
    // records are not asked.
    if (delegated && (now_s < r.NotBeforeUnix || now_s >= r.NotAfterUnix)) return false;
    if (!anyDriveRoot(r.Permissions)) return true;
    const DeviceConnection* c = connectionOf(cfg, instance);
    return c != nullptr && !c->OwnerSSHUser.empty() && c->OwnerSSHUser != "root";
  }
  return false;
}

// Changes the table in memory; readiness and the alias are checked only when switching on, so
// switching off works for a device that has lost its rights.
base::Status Owner::SetOwnerFileMode(std::string instance, std::string alias, bool enabled) {
  TRY(workspace.workspaceClient(instance));
  if (enabled) {
    if (!ownerFileReady(instance, core.GetConfig())) {
      return base::Error(
          "Owner SFTP is not available for this device; use its Agent-authorized file roots");
    }
    if (!adminconfig::ValidOwnerHostAlias(alias)) return base::Error("invalid SSH host alias");
  }
  std::shared_ptr<RankedMutex> device = workspace.workspaceFileLock(instance);
  // Waits for the device's running file operation, so its session is not closed beneath it. The
  // device lock is taken before core.mu here and in ownerFileOperationContext; the reverse order
  // could deadlock.
  std::lock_guard held(*device);
  std::optional<ownerFileSession> removed;
  {
    std::lock_guard lock(core.mu);
    // A session belongs to the alias it was opened with, so it goes when the mode is switched off
    // or the alias changes. Enabling again with the same alias keeps it.
    if (auto it = ownerFileSessions.find(instance);
        it != ownerFileSessions.end() && (!enabled || it->second.alias != alias)) {
      removed = std::move(it->second);
      ownerFileSessions.erase(it);
    }
    if (enabled) {
      ownerFileAliases[instance] = alias;
    } else {
      ownerFileAliases.erase(instance);
    }
  }
  // Closed after core.mu is released, so ending a connection does not hold up other users of the
  // lock.
  if (removed && removed->Close) removed->Close();
  return base::Ok();
}

void Owner::syncOwnerFileModes(const DesktopConfig& cfg) {
  std::lock_guard lock(core.mu);
  syncOwnerFileModesLocked(cfg);
}

// The caller holds core.mu. Entries that are no longer enabled or ready go first, then the
// configured devices get their current alias. Cached sessions are not touched: ownerSFTPContext
// compares aliases itself before it reuses one.
void Owner::syncOwnerFileModesLocked(const DesktopConfig& cfg) {
  std::erase_if(ownerFileAliases, [&](const auto& entry) {
    return !ownerEnabled(cfg, entry.first) || !ownerFileReady(entry.first, cfg);
  });
  for (const DeviceConnection& c : cfg.Connections) {
    if (ownerEnabled(cfg, c.Instance) && ownerFileReady(c.Instance, cfg)) {
      ownerFileAliases[c.Instance] = configuredAlias(cfg, c.Instance);
    }
  }
}

// An empty string means the mode is off for this device; ownerFileOperationContext stops on it.
std::string Owner::ownerFileAlias(std::string_view instance) {
  std::lock_guard lock(core.mu);
  auto it = ownerFileAliases.find(std::string(instance));
  return it == ownerFileAliases.end() ? "" : it->second;
}

// Drops the session only if it is still the one the caller used, so a late timeout or cancel
// cannot close its successor. A second call for the same client finds nothing and does no harm. It
// locks core.mu itself, so call it without that lock.
void Owner::invalidateOwnerSFTP(const std::string& instance, const ownersftp::Client* which) {
  std::optional<ownerFileSession> removed;
  {
    std::lock_guard lock(core.mu);
    auto it = ownerFileSessions.find(instance);
    if (it != ownerFileSessions.end() && it->second.client.get() == which) {
      removed = std::move(it->second);
      ownerFileSessions.erase(it);
    }
  }
  // The session's Close ends its context, then closes the client once.
  if (removed && removed->Close) removed->Close();
}

// Returns the cached session if it still fits, else connects and stores a new one.
// ownerFileOperationContext calls it with the device lock held, which keeps two operations from
// connecting to the same device at once.
base::Result<std::shared_ptr<ownersftp::Client>> Owner::ownerSFTPContext(
    const base::Context& octx, const std::string& instance, const std::string& alias,
    const admincore::Client& device) {
  {
    const DesktopConfig cfg = core.GetConfig();
    // The settings may have changed since the alias was read from the mode table. Then the cached
    // session is closed too, as it was opened under the old settings.
    if (!ownerEnabled(cfg, instance) || alias != configuredAlias(cfg, instance)) {
      std::optional<ownerFileSession> removed;
      {
        std::lock_guard lock(core.mu);
        if (auto it = ownerFileSessions.find(instance); it != ownerFileSessions.end()) {
          removed = std::move(it->second);
          ownerFileSessions.erase(it);
        }
      }
      if (removed && removed->Close) removed->Close();
      return base::Error("Owner mode or SSH pin changed; reopen with current device settings");
    }
  }
  const std::string dir = TRY(core.homeDir());
  const std::string binding = TRY(sessionBinding(device, dir));

  std::optional<ownerFileSession> cached;
  DesktopConfig cfg;
  {
    std::lock_guard lock(core.mu);
    if (auto it = ownerFileSessions.find(instance); it != ownerFileSessions.end()) {
      // A copy is enough: it shares the client, so the checks and the probe can run without
      // core.mu while the client stays alive.
      cached = it->second;
    }
    cfg = core.config;
  }
  const std::string user = ownerUserOf(cfg, instance);
  bool windows = false;
  if (auto data = state::Store{cfg.StatePath}.Load()) {
    for (const auto& [key, r] : data->Pairings) {
      if (r.Peer.DeviceInstanceID == instance) windows = anyDriveRoot(r.Permissions);
    }
  }

  if (cached) {
    const base::MonoTime at = core.monoNow();
    // A difference in any of these means the session was made for other settings, is too old or is
    // broken, and it is closed below.
    const bool fits = cached->client && cached->binding == binding && cached->alias == alias &&
                      cached->user == user && at - cached->createdMono < kSessionReuse &&
                      !cached->client->Broken();
    // With the last answer at 5:00 after connecting, a call at 5:20 returns here, one at 5:40
    // probes first, and one at 18:00 no longer fits and reconnects.
    if (fits && at - cached->lastProbe < kProbeFresh) return cached->client;
    if (fits) {
      // Bounded: a silent relay must not hold the device for long.
      auto [pctx, pcancel] =
          base::WithTimeout(cached->client->SessionContext(), ownerFileLimits.probe);
      auto probed = cached->client->Protocol().RealPath(pctx, ".");
      pcancel();
      if (probed) {
        std::lock_guard lock(core.mu);
        auto it = ownerFileSessions.find(instance);
        // The lock was free during the probe, so the entry may be gone or replaced; another client
        // must not be credited with this answer.
        if (it != ownerFileSessions.end() && it->second.client == cached->client) {
          it->second.lastProbe = core.monoNow();
        }
        return cached->client;
      }
    }
    // Reached by a session that does not fit as well as by one whose probe failed.
    invalidateOwnerSFTP(instance, cached->client.get());
  }

  // The session outlives the caller's call: it hangs off the App's context,
  // and the caller's end cancels only the connecting.
  auto [sctx, scancel] = base::WithCancel(core.context());
  base::Context::AfterFuncHandle watch = octx.AfterFunc([c = scancel] { c(); });
  auto connected = ownersftp::Client::ConnectAs(sctx, device, alias, user, windows);
  // From here on the caller's end must no longer cancel sctx, which now belongs to the session.
  watch.Stop();
  if (!connected) {
    scancel();
    return connected.error();
  }
  std::shared_ptr<ownersftp::Client> opened = std::move(*connected);
  // The caller may have ended just as the connecting succeeded, and sctx is then already
  // cancelled. Such a session must not be cached.
  if (auto err = octx.Err()) {
    scancel();
    opened->Close();
    return *err;
  }
  ownerFileSession s;
  // Holds its own reference to the client, so it still works after the entry has left the table.
  // The context is cancelled first to release requests in flight before the close.
  s.Close = [cancel = scancel, opened] {
    cancel();
    opened->Close();
  };
  s.binding = binding;
  s.alias = alias;
  s.user = user;
  s.client = opened;
  s.createdAt = core.now();
  s.createdMono = core.monoNow();
  s.lastProbe = s.createdMono;
  std::optional<ownerFileSession> replaced;
  {
    std::lock_guard lock(core.mu);
    auto it = ownerFileSessions.find(instance);
    // An entry stored while the lock was free is taken out here and closed after the lock is
    // released.
    if (it != ownerFileSessions.end()) replaced = std::move(it->second);
    ownerFileSessions[instance] = std::move(s);
  }
  if (replaced && replaced->Close) replaced->Close();
  return opened;
}

// Waits for the device's turn, records the start, runs the operation on the native or SFTP road,
// and records the outcome. If the start cannot be recorded, nothing is done on the device.
base::Result<OwnerFileResult> Owner::ownerFileOperationContext(
    const base::Context& octx, const std::string& instance, std::string_view op,
    std::string_view path, std::string_view target, std::string_view content,
    std::string_view expected, bool overwrite, OwnerLocalFile* given) {
  // A download the caller did not open a destination for goes to target.
  OwnerLocalFile opened;
  OwnerLocalFile& local = given != nullptr ? *given : opened;
  std::optional<LocalDestination> destination;
  if (op == "download" && local.destination == nullptr) {
    destination.emplace(TRY(Workspace::openLocalDestination(target)));
    local.destination = &*destination;
  }
  std::shared_ptr<RankedMutex> device = workspace.workspaceFileLock(instance);
  std::lock_guard held(*device);
  // Read only after the device lock is held, because the mode may have been switched off while
  // this call waited.
  const std::string alias = ownerFileAlias(instance);
  if (alias.empty()) return base::Error("Owner file mode changed; retry explicitly");
  std::shared_ptr<const admincore::Client> c = TRY(workspace.workspaceClient(instance));
  workspace.countFileWork(1);
  base::ScopeExit uncount([this] { workspace.countFileWork(-1); });
  // Both audit records carry this ID, taken from the caller's context if it has one, so start and
  // outcome can be matched.
  std::string id = ownerssh::AuditRequestID(octx);
  if (id.empty()) id = TRY(admincore::NewRequestID());
  const std::string action = op == "create-text" ? "write" : std::string(op);
  TRY(c->RecordOwnerFile(id, action, "started", 0));

  // The lambda catches the early returns of TRY, so a failure after the first record still reaches
  // the final one.
  auto result = [&]() -> base::Result<OwnerFileResult> {
    const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
    if (!account.empty()) {
      return desktopNativeOwnerFile(octx, *c, instance, account, overwrite, op, path, target,
                                    content, expected, &local);
    }
    // Downloads to one destination take turns whatever their route.
    std::shared_ptr<void> turn;
    if (op == "download") turn = TRY(workspace.destinationTurn(*local.destination));
    std::shared_ptr<ownersftp::Client> session = TRY(ownerSFTPContext(octx, instance, alias, *c));
    // The caller's end aborts the request in flight.
    base::Context::AfterFuncHandle watch =
        octx.AfterFunc([this, &instance, p = session.get()] { invalidateOwnerSFTP(instance, p); });
    if (auto err = octx.Err()) return *err;
    std::atomic<bool> fired = false;
    const bool transfer = op == "upload" || op == "download";
    // Hangs off the background context, not the caller's, so fired is set by the time limit alone
    // and a cancelled call is not reported as a timeout.
    auto [wctx, wcancel] =
        base::WithTimeout(base::Context::Background(),
                          transfer ? ownerFileLimits.transfer : ownerFileLimits.operation);
    base::Context::AfterFuncHandle dog = wctx.AfterFunc([&, p = session.get()] {
      fired = true;
      invalidateOwnerSFTP(instance, p);
    });
    // Names an earlier session of the device could not remove go first.
    std::vector<std::string> leftovers;
    {
      std::lock_guard lock(core.mu);
      // The names are moved out under the lock and removed after it is released, since each
      // removal is a remote request. A failed removal does not stop the operation.
      if (auto it = ownerFileLeftovers.find(instance); it != ownerFileLeftovers.end()) {
        leftovers = std::move(it->second);
        ownerFileLeftovers.erase(it);
      }
    }
    for (const std::string& name : leftovers) {
      base::IgnoreError(session->Protocol().Remove(session->SessionContext(), name));
    }
    auto out = sftpOperation(octx, *session, op, path, target, content, expected, overwrite, local);
    // Stopped before the cancel, so only the deadline runs it; Stop waits
    // for an invalidation that has begun.
    dog.Stop();
    wcancel();
    watch.Stop();
    // Other errors keep the connection for the next call. If the time limit or the caller has
    // already dropped the session, this finds nothing to remove.
    if ((!out && connectionLost(out.error())) || session->Broken()) {
      invalidateOwnerSFTP(instance, session.get());
    }
    if (auto left = session->Leftovers(); !left.empty()) {
      std::lock_guard lock(core.mu);
      auto& pending = ownerFileLeftovers[instance];
      // Appended, not assigned, so names already waiting for this device are kept for its next
      // SFTP operation.
      pending.insert(pending.end(), left.begin(), left.end());
    }
    if (fired) {
      const base::Error timed_out(
          "Owner SFTP operation timed out; the session was closed and can be retried");
      // The limit counts even if the operation succeeded at the last moment, since its session is
      // closed. A failure keeps its own error beside the timeout.
      return out ? timed_out : base::Join(out.error(), timed_out);
    }
    return out;
  }();

  // Stays 0 for operations that fill no transfer, such as list or read, and for failures.
  const int64_t bytes = result ? result->Transfer.Bytes : 0;
  auto recorded = c->RecordOwnerFile(id, action, result ? "completed" : "failed", bytes);
  if (!recorded) {
    // Success is withheld when its record cannot be written, and the text warns that the device
    // may already be changed, so a blind retry could repeat the work.
    const base::Error audit("operation may have completed but final audit failed");
    if (result) return base::Join(audit, recorded.error());
    return base::Join(base::Join(result.error(), audit), recorded.error());
  }
  return result;
}

// Here flag is overwrite, and second is the new name for a rename or the local file for an upload
// or download. The limit hangs off the caller's context, so whichever ends first stops the stream;
// no cached session is involved.
base::Result<OwnerFileResult> Owner::desktopNativeOwnerFile(
    const base::Context& octx, const admincore::Client& c, const std::string& instance,
    const std::string& account, bool flag, std::string_view op, std::string_view path,
    std::string_view second, std::string_view content, std::string_view expected,
    OwnerLocalFile* local) {
  // Refused before anything reaches the device.
  if (!nativeOperation(op)) return base::Error("unsupported native Owner file operation");
  const bool transfer = op == "upload" || op == "download";
  auto [nctx, cancel] =
      base::WithTimeout(admincore::WithOwnerAccount(octx, account),
                        transfer ? ownerFileLimits.transfer : ownerFileLimits.operation);
  base::ScopeExit cancelling([c = cancel] { c(); });
  auto progress = workspace.transferProgress(std::string(op), instance);
  auto run = [&]() -> base::Result<OwnerFileResult> {
    OwnerFileResult out;
    if (op == "list") {
      out.Files = TRY(c.ListRemote(nctx, path));
    } else if (op == "read") {
      out.Text = TRY(workspace.openRemoteTextContext(nctx, c, path));
    } else if (op == "mkdir") {
      out.Files = TRY(c.MakeRemoteDirectory(nctx, path));
    } else if (op == "write") {
      out.Transfer = TRY(workspace.saveRemoteTextContext(nctx, c, path, content, flag, expected, instance));
    } else if (op == "remove") {
      out.Files = TRY(c.RemoveRemote(nctx, path));
    } else if (op == "rename") {
      out.Files = TRY(c.RenameRemote(nctx, path, second, flag));
    } else if (op == "upload" && local != nullptr && local->source.Valid()) {
      // Moves the opened source to the client, so the caller's struct no longer holds it. The
      // other upload branch opens the source by its name in second.
      out.Transfer = TRY(c.UploadOpened(nctx, std::move(local->source), path, flag, progress));
    } else if (op == "upload") {
      out.Transfer = TRY(c.Upload(nctx, second, path, flag, progress));
    } else {
      // Without overwrite the finished file is linked into place, so a file
      // that appeared meanwhile stays.
      std::optional<LocalDestination> opened;
      if (local == nullptr || local->destination == nullptr) {
        opened.emplace(TRY(Workspace::openLocalDestination(second)));
      }
      const LocalDestination& dest = opened ? *opened : *local->destination;
      out.Transfer =
          TRY(workspace.downloadToLocal(nctx, c, std::string(path), dest, flag, instance));
    }
    return out;
  };
  auto out = run();
  // The bound may surface as whatever the stream saw first (its closing,
  // its own deadline); the caller can still tell it was the bound.
  if (!out && !base::Is(out.error(), base::ErrContextDeadline)) {
    // A caller's cancel gives a different error and passes through unchanged. When the limit did
    // expire, joining puts the deadline error beside the first one, so a test for either still
    // succeeds.
    if (auto err = nctx.Err(); err && base::Is(*err, base::ErrContextDeadline)) {
      return base::Join(*err, out.error());
    }
  }
  return out;
}

// Without a launcher in the options, terminals are opened through the platform's own; a given one
// replaces it entirely.
Owner::Owner(Core& c, Workspace& w, const AppOptions& opts)
    : core(c),
      workspace(w),
      ownerFileLimits(opts.ownerFileLimits),
      terminalLauncher(opts.terminalLauncher
                           ? opts.terminalLauncher
                           : platform::terminal::Launcher(
                                 [](const base::Context& ctx, const std::string& command) {
                                   return platform::terminal::Open(ctx, command);
                                 })) {}

// The key must be the device's instance, as that is what the lookups above search by.
void Owner::registerOwnerFileSession(const std::string& key, ownerFileSession s) {
  std::lock_guard lock(core.mu);
  ownerFileSessions[key] = std::move(s);
}

// The caller holds core.mu and takes over the sessions. Nothing is closed here: the caller runs
// each Close after it releases the lock.
std::vector<ownerFileSession> Owner::takeOwnerFileSessionsLocked() {
  std::vector<ownerFileSession> sessions;
  for (auto& [key, s] : ownerFileSessions) sessions.push_back(std::move(s));
  ownerFileSessions.clear();
  return sessions;
}

// The caller holds core.mu and closes the returned session after releasing it. The alias goes even
// when no session is cached, so an operation still waiting for the device lock finds the mode off
// and stops.
std::optional<ownerFileSession> Owner::retireLocked(const std::string& instance) {
  ownerFileAliases.erase(instance);
  auto it = ownerFileSessions.find(instance);
  if (it == ownerFileSessions.end()) return std::nullopt;
  std::optional<ownerFileSession> retired = std::move(it->second);
  ownerFileSessions.erase(it);
  return retired;
}

}  // namespace quarrix::desktop
