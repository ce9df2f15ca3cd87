#include "internal/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace quarrix::base {

const Error ErrSymlink("is a symbolic link");
const Error ErrNotPrivate("has group or other permissions");
const Error ErrNotRegular("is not a regular file");
const Error ErrTooLarge("exceeds size limit");

namespace {

constexpr mode_t kGroupOther = 077;

std::string Str(std::string_view s) { return std::string(s); }

Error SymlinkError(std::string_view path) {
  return Error(Sprintf("%s is a symbolic link", path)).Tagged(ErrSymlink);
}

Error NotPrivateError(std::string_view path, mode_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 0777));
  return Error(Sprintf("%s has insecure permissions %s", path, octal)).Tagged(ErrNotPrivate);
}

Error NotRegularError(std::string_view path) {
  return Error(Sprintf("%s is not a regular file", path)).Tagged(ErrNotRegular);
}

// Errors of two-path calls read like "link old new: file exists".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return PathError(op, Str(from) + " " + Str(to), errnum);
}

// Writes everything; returns 0 or the errno of the failure (EIO stands in
// for a write that makes no progress).
int WriteAllErrno(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int FsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A temporary file that is closed and unlinked unless committed.
class PendingTemp {
 public:
  explicit PendingTemp(TempFile t) : fd_(t.fd), path_(std::move(t.path)) {}
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;
  ~PendingTemp() {
    fd_ = UniqueFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // Closes the descriptor, reporting what close reports (a late write error).
  Status Close() {
    int fd = fd_.Release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return PathError("close", path_, errno);
    return Ok();
  }
  // The name was renamed away or linked and removed: nothing to clean up.
  void Forget() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Creates the temporary file and gives it its mode, its data and an fsync.
Result<std::unique_ptr<PendingTemp>> WriteTemp(std::string_view path, ByteView data, uint32_t mode,
                                               std::string_view prefix) {
  auto temp = std::make_unique<PendingTemp>(TRY(CreateTempExclusive(DirName(path), prefix)));
  // The mode goes on first so that the fsync below makes it durable too; an
  // explicit fchmod is not narrowed by the umask.
  if (::fchmod(temp->Fd(), static_cast<mode_t>(mode & 07777)) != 0) {
    return PathError("chmod", temp->Path(), errno);
  }
  if (int e = WriteAllErrno(temp->Fd(), data); e != 0) return PathError("write", temp->Path(), e);
  if (int e = FsyncRetry(temp->Fd()); e != 0) return PathError("sync", temp->Path(), e);
  TRY(temp->Close());
  return temp;
}

}  // namespace

Status MkdirAllPrivate(std::string_view dir) {
  std::string path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) TRY(MkdirAllPrivate(std::string_view(path).substr(0, j - 1)));
  if (::mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, e);
  }
  return Ok();
}

Status CheckPrivate(std::string_view path, CheckOptions opts) {
  std::string p(path);
  struct stat st;
  int rc = opts.allow_symlink ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return PathError("stat", p, errno);
  if (S_ISLNK(st.st_mode)) return SymlinkError(p);
  if (st.st_mode & kGroupOther) return NotPrivateError(p, st.st_mode);
  return Ok();
}

Result<Bytes> ReadFileLimited(std::string_view path, ReadOptions opts) {
  std::string p(path);
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open; it
  // has no effect on the regular files that get past the fstat.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!opts.allow_symlink) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(p.c_str(), flags));
  if (!fd.Valid()) {
    int e = errno;
    struct stat lst;
    if (e == ELOOP && !opts.allow_symlink && ::lstat(p.c_str(), &lst) == 0 &&
        S_ISLNK(lst.st_mode)) {
      return SymlinkError(p);
    }
    return PathError("open", p, e);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return PathError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularError(p);
  if (opts.require_private && (st.st_mode & kGroupOther)) return NotPrivateError(p, st.st_mode);
  if (static_cast<uint64_t>(st.st_size) > opts.limit) {
    return Error(Sprintf("%s is %d bytes, maximum is %d", p, static_cast<int64_t>(st.st_size),
                         opts.limit))
        .Tagged(ErrTooLarge);
  }
  // The size may change under us: read up to one byte past the limit.
  const size_t cap = opts.limit < SIZE_MAX ? opts.limit + 1 : SIZE_MAX;
  Bytes out(std::min(cap, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got == cap) break;
      out.resize(std::min(cap, std::max<size_t>(out.size() * 2, 512)));
    }
    ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", p, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > opts.limit) {
    return Error(Sprintf("%s is more than %d bytes, maximum is %d", p, opts.limit, opts.limit))
        .Tagged(ErrTooLarge);
  }
  out.resize(got);
  return out;
}

Status WriteFileAtomic(std::string_view path, ByteView data, WriteOptions opts) {
  auto temp = TRY(WriteTemp(path, data, opts.mode, opts.temp_prefix));
  std::string target(path);
  if (::rename(temp->Path().c_str(), target.c_str()) != 0) {
    return LinkError("rename", temp->Path(), target, errno);
  }
  temp->Forget();
  if (opts.sync_dir) TRY(SyncDir(DirName(path)));
  return Ok();
}

Result<TempFile> CreateTempExclusive(std::string_view dir, std::string_view prefix,
                                     std::string_view suffix) {
  std::string pattern = Str(prefix) + "*" + Str(suffix);
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos) {
    return PathError("createtemp", pattern, EINVAL);
  }
  std::string base = dir.empty() ? std::string() : Str(dir);
  if (!base.empty() && base.back() != '/') base += '/';
  // A clash needs 64 random bits to repeat; a few retries cover bad luck.
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string name = base + Str(prefix) + RandomHex(8) + Str(suffix);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) return PathError("open", name, errno);
  }
  return PathError("createtemp", base + pattern, EEXIST);
}

Status WriteFileOnce(std::string_view path, ByteView data, uint32_t mode,
                     std::string_view temp_prefix) {
  auto temp = TRY(WriteTemp(path, data, mode, temp_prefix));
  std::string target(path);
  // link() never replaces: an existing name fails with EEXIST.
  while (::link(temp->Path().c_str(), target.c_str()) != 0) {
    if (errno != EINTR) return LinkError("link", temp->Path(), target, errno);
  }
  if (::unlink(temp->Path().c_str()) != 0) return PathError("remove", temp->Path(), errno);
  temp->Forget();
  return SyncDir(DirName(path));
}

Status SyncDir(std::string_view dir) {
  std::string d = dir.empty() ? std::string(".") : Str(dir);
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return PathError("open", d, errno);
  if (int e = FsyncRetry(fd.Get()); e != 0) return PathError("sync", d, e);
  return Ok();
}

Status WriteFd(int fd, ByteView data) {
  if (int e = WriteAllErrno(fd, data); e != 0) return ErrnoError(e);
  return Ok();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // ".." above a relative start stays
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return Str(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(Str(a) + "/" + Str(b));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

// close() is not retried on EINTR: Linux has released the descriptor.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quarrix::base
