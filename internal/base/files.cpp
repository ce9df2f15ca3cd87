/*
 * Reads, writes and locks files with explicit rules on symbolic links, permissions, size and
 * durability. Reads open the path once and then judge the open descriptor, so checks and data
 * concern the same file. Writes go to a temporary file beside the target, which is synced, closed
 * and then renamed or linked into place; TempFile deletes it if that does not happen. StagingFile
 * serves transfers that may resume, and there the caller runs Sync before CommitTo. Most failures
 * carry a step sentinel besides the errno identity, telling both where and why.
 */
#include "internal/base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/sys/sys.h"

namespace quarrix::base {

constinit const Error ErrSymlink{Sentinel{}, "is a symbolic link"};
constinit const Error ErrNotPrivate{Sentinel{}, "has group or other permissions"};
constinit const Error ErrNotRegular{Sentinel{}, "is not a regular file"};
constinit const Error ErrTooLarge{Sentinel{}, "exceeds size limit"};

// Step sentinels tell which phase failed. They are attached as tags, so their text does not show
// in messages.
constinit const Error ErrStepOpen{Sentinel{}, "open step"};
constinit const Error ErrStepInspect{Sentinel{}, "inspect step"};
constinit const Error ErrStepRead{Sentinel{}, "read step"};
constinit const Error ErrStepCreateTemp{Sentinel{}, "create temporary file step"};
constinit const Error ErrStepChmod{Sentinel{}, "chmod step"};
constinit const Error ErrStepWrite{Sentinel{}, "write step"};
constinit const Error ErrStepSync{Sentinel{}, "sync step"};
constinit const Error ErrStepClose{Sentinel{}, "close step"};
constinit const Error ErrStepCommit{Sentinel{}, "commit step"};
constinit const Error ErrStepRemove{Sentinel{}, "remove step"};
constinit const Error ErrStepSyncDir{Sentinel{}, "sync directory step"};
constinit const Error ErrStepLock{Sentinel{}, "lock step"};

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

// "op path: reason", answering to the step too.
Error StepError(const Error& step, std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, errnum).Tagged(step);
}

// Errors of two-path calls read like "link old new: file exists".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return StepError(ErrStepCommit, op, Str(from) + " " + Str(to), errnum);
}

// Writes everything; returns 0 or the errno of the failure (EIO stands in
// for a write that makes no progress).
int WriteAllErrno(int fd, ByteView data) {
  // A short write continues where it stopped: if 6 of 10 bytes go out, the next call offers the 4
  // from offset 6. Empty data returns 0 without a call.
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
    // Only an interrupted call is repeated. After a real I/O error Linux may drop the dirty pages,
    // and a second fsync could then report success.
    if (errno != EINTR) return errno;
  }
  return 0;
}

// "a/b//" names what "a/b" names, but a trailing slash makes the kernel
// follow a final symbolic link even under O_NOFOLLOW.
std::string WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return Str(path);
}

// A temporary file beside path, given its mode, its data and an fsync.
Result<TempFile> WriteTemp(std::string_view path, ByteView data, uint32_t mode,
                           std::string_view prefix) {
  // The same directory normally means the same file system, which rename and link need.
  TempFile temp = TRY(TempFile::Create(DirName(path), prefix));
  // The mode goes on first so that the fsync below makes it durable too.
  TRY(temp.Chmod(mode));
  TRY(temp.Write(data));
  TRY(temp.Sync());
  TRY(temp.Close());
  // The file still belongs to temp: unless the caller commits it, the destructor deletes it. The
  // early returns above clean up the same way.
  return temp;
}

}  // namespace

Status MkdirAllPrivate(std::string_view dir) {
  std::string path(dir);
  struct stat st;
  // stat follows links, so a link to a directory counts as present. A directory that already
  // exists keeps its mode.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  // For "/a/b/c/" i ends at 6 and j at 5, and the parent is the first 4 characters, "/a/b".
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  // j is 0 for a single relative name and 1 for a child of the root; both end the recursion.
  if (j > 1) TRY(MkdirAllPrivate(std::string_view(path).substr(0, j - 1)));
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved because the lstat below may overwrite errno.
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
  if (opts.allow_symlink) {
    if (::stat(p.c_str(), &st) != 0) return StepError(ErrStepInspect, "stat", p, errno);
  } else {
    // The name itself, however many slashes follow it; a slash still asks
    // for a directory.
    const std::string name = WithoutTrailingSlashes(p);
    if (::lstat(name.c_str(), &st) != 0) return StepError(ErrStepInspect, "stat", p, errno);
    if (S_ISLNK(st.st_mode)) return SymlinkError(p);
    if (name.size() != p.size() && !S_ISDIR(st.st_mode)) {
      return StepError(ErrStepInspect, "stat", p, ENOTDIR);
    }
  }
  if (st.st_mode & kGroupOther) return NotPrivateError(p, st.st_mode);
  return Ok();
}

Result<OpenedFile> OpenForRead(std::string_view path, bool follow_symlink) {
  std::string p(path);
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open; it
  // has no effect on regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follow_symlink) flags |= O_NOFOLLOW;
  const std::string name = follow_symlink ? p : WithoutTrailingSlashes(p);
  if (name.size() != p.size()) flags |= O_DIRECTORY;
  UniqueFd fd(::open(name.c_str(), flags));
  if (!fd.Valid()) {
    int e = errno;
    struct stat lst;
    // O_NOFOLLOW reports a final link as ELOOP, or as ENOTDIR together with O_DIRECTORY. Both
    // codes have other causes too, such as a loop higher in the path, so lstat confirms the link
    // before the error says so.
    if ((e == ELOOP || e == ENOTDIR) && !follow_symlink && ::lstat(name.c_str(), &lst) == 0 &&
        S_ISLNK(lst.st_mode)) {
      return SymlinkError(p).Tagged(ErrStepOpen);
    }
    return StepError(ErrStepOpen, "open", p, e);
  }
  struct stat st;
  // Asks the descriptor and not the path, which may name another file by now. The type is only
  // recorded: a directory or FIFO is returned as success and the caller decides.
  if (::fstat(fd.Get(), &st) != 0) return StepError(ErrStepInspect, "stat", p, errno);
  OpenedFile out;
  out.fd = std::move(fd);
  out.path = std::move(p);
  out.mode = static_cast<uint32_t>(st.st_mode & 07777);
  out.size = static_cast<uint64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  return out;
}

Result<OpenedFile> OpenDirNoFollow(std::string_view dir) {
  // Without O_DIRECTORY, so that a file in the way is reported as such.
  return OpenForRead(WithoutTrailingSlashes(dir.empty() ? "." : dir), false);
}

Result<SecretBytes> ReadOpened(const OpenedFile& f, size_t limit) {
  // The size may change under us: read up to one byte past the limit.
  const size_t cap = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
  // One byte more than the reported size lets the loop see end of file without growing: 100 bytes
  // get a buffer of 101, one read can fill 100 and the next returns 0. A reported size of 0 starts
  // with 1 byte and grows to 512 if data arrives.
  SecretBytes out(std::min(cap, static_cast<size_t>(std::min<uint64_t>(f.size, SIZE_MAX - 1)) + 1));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // With a limit of 10, cap is 11: the 11th byte is enough to refuse the file, and the rest
      // stays unread.
      if (got == cap) break;
      out.Resize(std::min(cap, std::max<size_t>(out.size() * 2, 512)));
    }
    ssize_t n = ::read(f.fd.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StepError(ErrStepRead, "read", f.path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) {
    return Error(Sprintf("%s is more than %d bytes, maximum is %d", f.path, limit, limit))
        .Tagged(ErrTooLarge);
  }
  out.Resize(got);
  return out;
}

Result<SecretBytes> ReadSecretLimited(std::string_view path, ReadOptions opts) {
  OpenedFile f = TRY(OpenForRead(path, opts.allow_symlink));
  // Comes before the size check, because the size of a FIFO or device says nothing about what a
  // read returns.
  if (!f.regular) return NotRegularError(f.path);
  if (opts.require_private && (f.mode & kGroupOther)) return NotPrivateError(f.path, f.mode);
  // Refuses early with the exact size. ReadOpened applies the limit again, since the file may grow
  // after the fstat.
  if (f.size > opts.limit) {
    return Error(Sprintf("%s is %d bytes, maximum is %d", f.path, f.size, opts.limit))
        .Tagged(ErrTooLarge);
  }
  return ReadOpened(f, opts.limit);
}

Result<Bytes> ReadFileLimited(std::string_view path, ReadOptions opts) {
  SecretBytes data = TRY(ReadSecretLimited(path, opts));
  return Bytes(data.begin(), data.end());
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view prefix,
                                  std::string_view suffix) {
  std::string pattern = Str(prefix) + "*" + Str(suffix);
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos) {
    return StepError(ErrStepCreateTemp, "createtemp", pattern, EINVAL);
  }
  std::string base = dir.empty() ? std::string() : Str(dir);
  if (!base.empty() && base.back() != '/') base += '/';
  // A clash needs 64 random bits to repeat; a few retries cover bad luck.
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string name = base + Str(prefix) + TRY(RandomHex(8)) + Str(suffix);
    // O_EXCL makes creation fail on any existing name, a dangling link included, so the file is a
    // new one. It stays at 0600 or tighter until Chmod.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return StepError(ErrStepCreateTemp, "open", name, errno);
  }
  return StepError(ErrStepCreateTemp, "createtemp", base + pattern, EEXIST);
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // gone takes over the present file, then closes and deletes it at the end of this block.
    // Emptying o.path_ stops the source from deleting the file it gave away.
    TempFile gone(std::move(*this));
    fd_ = std::move(o.fd_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  fd_ = UniqueFd();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::Chmod(uint32_t mode) {
  if (::fchmod(fd_.Get(), static_cast<mode_t>(mode & 07777)) != 0) {
    return StepError(ErrStepChmod, "chmod", path_, errno);
  }
  return Ok();
}

Status TempFile::Write(ByteView data) {
  if (int e = WriteAllErrno(fd_.Get(), data); e != 0) {
    return StepError(ErrStepWrite, "write", path_, e);
  }
  return Ok();
}

Status TempFile::Sync() {
  if (int e = FsyncRetry(fd_.Get()); e != 0) return StepError(ErrStepSync, "sync", path_, e);
  return Ok();
}

Status TempFile::Close() {
  // Released first so that nothing closes the same number twice. A second Close finds no
  // descriptor and succeeds, which RenameTo and LinkTo need after WriteTemp has closed the file.
  int fd = fd_.Release();
  // Linux has released the descriptor even when close reports EINTR.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return StepError(ErrStepClose, "close", path_, errno);
  }
  return Ok();
}

Status TempFile::RenameTo(std::string_view target) {
  TRY(Close());
  const std::string to(target);
  if (::rename(path_.c_str(), to.c_str()) != 0) return LinkError("rename", path_, to, errno);
  // The temporary name is gone, and a later unlink in the destructor could hit someone else's
  // file. If the rename fails, path_ stays and the destructor cleans up.
  path_.clear();
  return Ok();
}

Status TempFile::LinkTo(std::string_view target) {
  TRY(Close());
  const std::string to(target);
  // link() never replaces: an existing name fails with EEXIST.
  while (::link(path_.c_str(), to.c_str()) != 0) {
    if (errno != EINTR) return LinkError("link", path_, to, errno);
  }
  const std::string temp = std::exchange(path_, {});
  // The target exists by now, so an error here means a leftover second name, not a failed write.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return StepError(ErrStepRemove, "remove", temp, errno);
  }
  return Ok();
}

Status WriteFileAtomic(std::string_view path, ByteView data, WriteOptions opts) {
  TempFile temp = TRY(WriteTemp(path, data, opts.mode, opts.temp_prefix));
  TRY(temp.RenameTo(path));
  // The rename is a change to the directory; without this sync a crash can bring back the old
  // file. A failure here comes after the new content is already in place.
  if (opts.sync_dir) TRY(SyncDir(DirName(path)));
  return Ok();
}

Status WriteFileOnce(std::string_view path, ByteView data, uint32_t mode,
                     std::string_view temp_prefix) {
  TempFile temp = TRY(WriteTemp(path, data, mode, temp_prefix));
  // An existing target makes this fail with an error that answers to ErrExist, and its content
  // stays as it was.
  TRY(temp.LinkTo(path));
  return SyncDir(DirName(path));
}

Status SyncDir(std::string_view dir) {
  std::string d = dir.empty() ? std::string(".") : Str(dir);
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return StepError(ErrStepSyncDir, "open", d, errno).Tagged(ErrStepOpen);
  if (int e = FsyncRetry(fd.Get()); e != 0) return StepError(ErrStepSyncDir, "sync", d, e);
  return Ok();
}

Result<int64_t> StagingFile::Held(std::string_view path, int64_t max_size) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return StepError(ErrStepInspect, "lstat", p, errno);
  }
  if (S_ISLNK(st.st_mode)) return SymlinkError(p);
  if (!S_ISREG(st.st_mode)) return NotRegularError(p);
  if ((st.st_mode & kGroupOther) != 0) return NotPrivateError(p, st.st_mode);
  if (st.st_size < 0 || st.st_size > max_size) {
    return Error(Sprintf("%s is %d bytes, maximum is %d", p, static_cast<int64_t>(st.st_size),
                         max_size))
        .Tagged(ErrTooLarge);
  }
  return static_cast<int64_t>(st.st_size);
}

// length is how many leading bytes to keep, at most what Held returned: ftruncate also extends, so
// a 10-byte file opened with 20 would gain 10 zero bytes. O_TRUNC is left out to keep the earlier
// data.
Result<StagingFile> StagingFile::Open(std::string_view path, int64_t length) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == ELOOP) return SymlinkError(p).Tagged(ErrStepOpen);
    return StepError(ErrStepOpen, "open", p, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return StepError(ErrStepInspect, "fstat", p, errno);
  if (!S_ISREG(st.st_mode)) return NotRegularError(p);
  // An earlier attempt's file may carry a wider mode than the one created.
  if (::fchmod(fd.Get(), 0600) != 0) return StepError(ErrStepChmod, "chmod", p, errno);
  // The file holds exactly the bytes the next write continues.
  if (::ftruncate(fd.Get(), length) != 0) return StepError(ErrStepWrite, "truncate", p, errno);
  // ftruncate does not move the offset, which is 0 after open; without the seek the next write
  // would overwrite the start.
  if (::lseek(fd.Get(), length, SEEK_SET) < 0) {
    return Errorf("seek: %w", ErrnoError(errno)).Tagged(ErrStepWrite);
  }
  return StagingFile(std::move(fd), std::move(p), length);
}

void StagingFile::Remove(std::string_view path) { ::unlink(Str(path).c_str()); }

Status StagingFile::Write(ByteView data) {
  if (auto st = WriteFd(fd_.Get(), data); !st) return Errorf("write %s: %w", path_, st.error());
  end_ += static_cast<int64_t>(data.size());
  constexpr int64_t kWritebackStep = 1 << 20;
  // Counting from the last start, writes of 400 KiB trigger on the third, at 1200 KiB. This
  // spreads disk work over the transfer, so the final Sync has less to wait for.
  if (end_ - written_back_ >= kWritebackStep) {
    // Only a head start: Sync reports what failed.
    (void)sys::StartWriteback(fd_.Get(), written_back_, end_ - written_back_);
    written_back_ = end_;
  }
  return Ok();
}

Status StagingFile::Sync() {
  if (int e = FsyncRetry(fd_.Get()); e != 0) return StepError(ErrStepSync, "fsync", path_, e);
  return Ok();
}

// Does not sync the data itself: without an earlier Sync, a crash could leave dest naming a file
// with missing content. dest must be on the same file system.
Status StagingFile::CommitTo(std::string_view dest) {
  if (fd_.Valid() && ::close(fd_.Release()) != 0) {
    return StepError(ErrStepClose, "close", path_, errno);
  }
  if (::rename(path_.c_str(), Str(dest).c_str()) != 0) {
    return StepError(ErrStepCommit, "rename", path_, errno);
  }
  return SyncDir(DirName(dest));
}

Status WriteFd(int fd, ByteView data) {
  if (int e = WriteAllErrno(fd, data); e != 0) return ErrnoError(e).Tagged(ErrStepWrite);
  return Ok();
}

Result<LockFile> LockFile::Open(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW: a link planted here must not make us create another file.
  // O_NONBLOCK: a FIFO in its place must not hang the open.
  UniqueFd fd(
      ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.Valid()) return StepError(ErrStepOpen, "open", p, errno);
  return LockFile(std::move(fd), std::move(p));
}

Result<LockFile> LockFile::Acquire(std::string_view path) {
  LockFile lock = TRY(Open(path));
  TRY(lock.Lock());
  return lock;
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // Must come before fd_ is replaced, while it still refers to the old lock file.
    Unlock();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

LockFile::~LockFile() { Unlock(); }

Status LockFile::Lock() {
  // Waits until the lock is free. flock is advisory and tied to the open file, so two LockFiles
  // opened separately on one path exclude each other even within a process.
  while (::flock(fd_.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return StepError(ErrStepLock, "flock", path_, errno);
  }
  locked_ = true;
  return Ok();
}

Result<bool> LockFile::TryLock() {
  while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return StepError(ErrStepLock, "flock", path_, errno);
  }
  locked_ = true;
  return true;
}

void LockFile::Unlock() {
  // Closing would release it too; unlocking first frees waiters even while
  // another descriptor of the same open file lives on.
  if (locked_ && fd_.Valid()) ::flock(fd_.Get(), LOCK_UN);
  // The file stays on disk: if it were deleted, a waiter could hold the old file while a newcomer
  // locks a new one of the same name.
  locked_ = false;
}

// Works on the text alone and does not look at links. "/a/./b//../c" collects a and b, drops b at
// "..", adds c and gives "/a/c".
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
      // Only a real name can be cancelled, so "../../x" keeps both steps. Above the root ".." is
      // dropped: "/../a" becomes "/a".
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
  // Keeping the slash turns "/x" into "/" and not into ".". A trailing slash counts as a
  // separator: "a/b/" gives "a/b", while BaseName gives "b".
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
  // b is placed below a even when it starts with a slash ("/a" and "/b" give "/a/b"), but ".." in
  // b can climb out: "a" and "../b" give "b".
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
