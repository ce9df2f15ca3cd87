/*
 * Lists directories, reads small text files and uploads files over the Client's SFTP session. An
 * upload never writes to the destination directly: it fills a temporary file beside it, sets owner
 * and mode, and then puts it in place by rename or hard link. A caller who edits text passes the
 * digest from ReadText back to Upload, which refuses if the file has changed since. The temporary
 * name is removed on every way out, through a second session if the first broke, and is otherwise
 * recorded for Leftovers.
 */
#include <sys/stat.h>

#include "internal/base/encoding.h"
#include "internal/base/json_utf8.h"
#include "internal/base/scope.h"
#include "internal/ownersftp/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::ownersftp {

namespace {

constexpr std::string_view kTempPrefix = ".quarrix-upload-";
// Bounds the removal of a temporary name through a fresh session.
constexpr auto kCleanupTimeout = std::chrono::seconds(35);

// These bits all sit above the nine permission bits, so type, special bits and permissions share
// one word without overlapping.
constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;
constexpr uint32_t kModeType =
    kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket | kModeCharDevice;

// A regular file has no type bit of its own, so a mode that names no type counts as regular too.
bool IsRegular(const sftp::Attrs& a) { return (ModeWord(a.Permissions) & kModeType) == 0; }

std::string Kind(uint32_t mode) {
  if ((mode & kModeDir) != 0) return "directory";
  if ((mode & kModeSymlink) != 0) return "symlink";
  // The set-id and sticky bits are not part of kModeType, so a setuid program is still a "file".
  if ((mode & kModeType) == 0) return "file";
  return "other";
}

// Needs a path with a slash, which ValidatePath ensures: "/srv/a.txt" gives "/srv", and "/a.txt"
// gives "/" where the plain cut would be empty.
std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// Hashes exactly what is read through it, and so what is sent.
class HashingReader final : public base::Reader {
 public:
  explicit HashingReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    const size_t n = TRY(r_.Read(buf));
    h_.Update(base::ByteView(buf.data(), n));
    return n;
  }
  // Finishes the hash, so it is called once, after the last Read.
  std::string Hex() { return base::HexEncode(h_.Final()); }

 private:
  base::Reader& r_;
  tls::cryptoutil::Sha256Hasher h_;
};

}  // namespace

uint32_t ModeWord(uint32_t posix) {
  uint32_t m = posix & 0777;
  // The type is a number within S_IFMT and not a set of flags: a block device's value contains the
  // bits of a directory, so it must be compared whole. 0100644 becomes plain 0644, and 040755
  // becomes kModeDir with 0755.
  switch (posix & S_IFMT) {
    case S_IFDIR:
      m |= kModeDir;
      break;
    case S_IFLNK:
      m |= kModeSymlink;
      break;
    case S_IFBLK:
      m |= kModeDevice;
      break;
    case S_IFCHR:
      // A character device sets two bits, which tells it from a block device.
      m |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      m |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      m |= kModeSocket;
      break;
    default:
      break;
  }
  if ((posix & S_ISUID) != 0) m |= kModeSetuid;
  if ((posix & S_ISGID) != 0) m |= kModeSetgid;
  if ((posix & S_ISVTX) != 0) m |= kModeSticky;
  return m;
}

base::Status ValidatePath(std::string_view path) {
  // The empty test comes first because path[0] is read next. A path of exactly 4096 bytes still
  // passes.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos ||
      path.size() > kMaxPathBytes) {
    return base::Error("Owner SFTP requires an absolute path (Windows example: /C:/project)");
  }
  return base::Ok();
}

base::Result<admincore::RemoteFileResult> Client::List(const base::Context& ctx,
                                                       std::string_view path) {
  TRY(ValidatePath(path));
  // One more than allowed tells an oversized directory without reading all
  // of it.
  const auto entries = TRY(s_->ssh->session->ReadDir(ctx, path, kMaxListEntries + 1));
  if (entries.size() > kMaxListEntries) return base::Error("directory exceeds 10000 entries");
  admincore::RemoteFileResult out;
  out.Entries.reserve(entries.size());
  for (const auto& e : entries) {
    const uint32_t mode = ModeWord(e.Attributes.Permissions);
    // Times arrive in whole seconds and are widened to 64 bits before the multiplication:
    // 1800000000 becomes 1800000000000000000 nanoseconds. The hash stays empty because no content
    // is read.
    out.Entries.push_back(admincore::RemoteFileEntry{
        .Name = e.Name,
        .Kind = Kind(mode),
        .Size = static_cast<int64_t>(e.Attributes.Size),
        .Mode = mode,
        .ModifiedUnixNano = static_cast<int64_t>(e.Attributes.MTime) * 1000000000,
        .SHA256 = {}});
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> Client::ReadText(std::string_view path) {
  TRY(ValidatePath(path));
  sftp::Session& s = *s_->ssh->session;
  const base::Context& ctx = s_->ctx;
  // Lstat does not follow links, so a symlink is refused even if it points to a text file.
  const sftp::Attrs st = TRY(s.Lstat(ctx, path));
  if (!IsRegular(st) || st.Size > kMaxTextBytes) {
    return base::Error("text editor requires a regular UTF-8 file up to 2 MiB");
  }
  auto file = TRY(s.OpenFile(ctx, path, sftp::kOpenRead));
  base::BufferWriter buf;
  // The file may have grown since Lstat, so at most 2097153 bytes are read; getting that extra
  // byte is enough to refuse it below.
  auto n = file->ReadTo(ctx, buf, kMaxTextBytes + 1);
  const base::Status closed = file->Close(ctx);
  // Both results are examined only after the close, so a failed read does not leave the remote
  // handle open.
  TRY(n);
  TRY(closed);
  const std::string text(buf.Data().begin(), buf.Data().end());
  // NUL is valid UTF-8, so it needs a test of its own.
  if (text.size() > kMaxTextBytes || !base::ValidUTF8(text) ||
      text.find('\0') != std::string::npos) {
    return base::Error("file is not bounded UTF-8 text");
  }
  return std::pair{text, base::HexEncode(tls::cryptoutil::Sha256(buf.Data()))};
}

base::Result<admincore::TransferResult> Client::Upload(std::string_view path, base::Reader& source,
                                                       bool overwrite, std::string_view expected) {
  TRY(ValidatePath(path));
  State& st = *s_;
  sftp::Session& s = *st.ssh->session;
  const base::Context& ctx = st.ctx;

  std::optional<sftp::Attrs> existing;
  // Only "does not exist" means there is no target; any other failure stops the upload before
  // something is written.
  if (auto a = s.Lstat(ctx, path); a) {
    existing = *a;
  } else if (!base::Is(a.error(), base::ErrNotExist)) {
    return a.error();
  }
  if (existing) {
    if (!IsRegular(*existing)) return base::Error("destination is not a regular file");
    if (!overwrite) return base::Error("target-exists");
  }
  // ReadText makes the comparison, so a digest can only be given for an existing text file of at
  // most 2 MiB.
  if (!expected.empty()) {
    const auto [text, digest] = TRY(ReadText(path));
    if (digest != expected) return base::Error("remote file changed; reload before saving");
  }
  const std::string id = TRY(admincore::NewRequestID());
  // The temporary file shares the destination's directory because a rename or hard link cannot
  // cross file systems. The root is handled apart to avoid a double slash.
  const std::string temp = Dir(path) == "/" ? "/" + std::string(kTempPrefix) + id
                                            : Dir(path) + "/" + std::string(kTempPrefix) + id;
  auto file =
      TRY(s.OpenFile(ctx, temp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive));
  // Registered only once the exclusive create has succeeded, so a name that someone else holds is
  // never removed. After a hard link this also drops the second name of the finished file.
  base::ScopeExit remove_temp([&] { RemoveTemp(temp); });

  // Set before any content is sent, so other users cannot read a partial upload. A file that did
  // not exist before keeps this mode.
  if (!st.windows) {
    if (auto set = file->SetStat(
            ctx, sftp::Attrs{.Flags = sftp::Attrs::kPermissions, .Permissions = 0600});
        !set) {
      base::IgnoreError(file->Close(ctx));
      return set.error();
    }
  }
  HashingReader hashing(source);
  const auto written = file->WriteFrom(ctx, hashing);
  const base::Status closed = file->Close(ctx);
  const uint64_t bytes = TRY(written);
  TRY(closed);

  if (existing && !st.windows) {
    // Owner and group come before the mode: widening 0600 to 0640 first would open the file to the
    // wrong group for a moment. The mask leaves setuid, setgid and sticky behind.
    TRY(s.SetStat(
        ctx, temp,
        sftp::Attrs{.Flags = sftp::Attrs::kUIDGID, .UID = existing->UID, .GID = existing->GID}));
    TRY(s.SetStat(ctx, temp,
                  sftp::Attrs{.Flags = sftp::Attrs::kPermissions,
                              .Permissions = existing->Permissions & 0777}));
  }
  // Sending can take long, so the target is compared once more just before it is replaced.
  if (!expected.empty()) {
    const auto [text, digest] = TRY(ReadText(path));
    if (digest != expected) return base::Error("remote file changed during upload");
  }
  // The rename replaces an existing target in one step. A hard link fails if the name exists, so a
  // file that appeared after the first check is not overwritten.
  if (overwrite) {
    TRY(s.PosixRename(ctx, temp, path));
  } else {
    TRY(s.Hardlink(ctx, temp, path));
  }
  return admincore::TransferResult{.SessionID = {},
                                   .RequestID = id,
                                   .Bytes = static_cast<int64_t>(bytes),
                                   .Hash = hashing.Hex()};
}

void Client::RemoveTemp(const std::string& temp) {
  State& st = *s_;
  // After the final rename this fails harmlessly.
  if (!st.ssh->session->Err()) {
    base::IgnoreError(st.ssh->session->Remove(st.ctx, temp));
    return;
  }
  // The session broke mid-upload: the tunnel still stands, so a fresh
  // session, bounded in time, removes the name. Once the session has
  // ended, the name is kept for the device's next session.
  bool removed = false;
  if (!st.ctx.Err()) {
    // The limit is derived from the session's context, so the cleanup ends after 35 seconds or
    // with the session, whichever is sooner.
    auto [ctx, cancel] = base::WithTimeout(st.ctx, kCleanupTimeout);
    auto ssh = StartSSH(ctx, st.alias, st.user, st.port);
    // Stops at the first step that fails, and any failure leaves removed false, so the name is
    // recorded below.
    removed = ssh && OpenSession(ctx, **ssh) && (*ssh)->session->Remove(ctx, temp);
    cancel();
  }
  if (!removed) {
    std::lock_guard lock(st.leftMu);
    st.leftovers.push_back(temp);
  }
}

std::vector<std::string> Client::Leftovers() const {
  // Returns a copy made under the lock, since an upload on another thread may be adding a name.
  std::lock_guard lock(s_->leftMu);
  return s_->leftovers;
}

}  // namespace quarrix::ownersftp
