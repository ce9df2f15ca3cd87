// Private files: created 0600 (directories 0700), refused when they carry
// group or other bits or (where asked) sit behind a symbolic link; atomic
// replacement; hard-link commits for write-once secrets; bounded reads; lock
// files. Every feature uses these rather than its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace quarrix::base {

// Refusals carry one of these identities so features can map them to their
// own messages.
// Messages name the path: "<path> is a symbolic link", "<path> has insecure
// permissions 0640", "<path> is not a regular file", "<path> is 70 bytes,
// maximum is 64".
extern const Error ErrSymlink;     // "is a symbolic link"
extern const Error ErrNotPrivate;  // "has group or other permissions"
extern const Error ErrNotRegular;  // "is not a regular file"
extern const Error ErrTooLarge;    // "exceeds size limit"

// Every failure of the helpers below also answers Is() to the step that
// failed, so a feature can give its own message per step.
extern const Error ErrStepOpen;        // opening a file or directory
extern const Error ErrStepInspect;     // fstat of an opened file
extern const Error ErrStepRead;        // reading
extern const Error ErrStepCreateTemp;  // creating the temporary file
extern const Error ErrStepChmod;       // setting a mode
extern const Error ErrStepWrite;       // writing the data
extern const Error ErrStepSync;        // flushing the file
extern const Error ErrStepClose;       // closing the file
extern const Error ErrStepCommit;      // rename or link into place
extern const Error ErrStepRemove;      // removing the temporary name after a link
extern const Error ErrStepSyncDir;     // opening or flushing the directory
extern const Error ErrStepLock;        // taking a lock

// Creates dir and missing parents with mode 0700 (existing ones untouched).
// An existing non-directory in the way fails with ENOTDIR.
Status MkdirAllPrivate(std::string_view dir);

struct CheckOptions {
  bool allow_symlink = false;  // follow a symbolic link instead of refusing it
};
// Fails if path is a symbolic link (unless allowed; a trailing slash does not
// hide one), or carries group/other permission bits. Reports ErrNotExist
// through PathError when missing.
Status CheckPrivate(std::string_view path, CheckOptions opts = {});

// RAII owner of a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int Get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file opened for reading, with what fstat said of the opened descriptor.
struct OpenedFile {
  UniqueFd fd;
  std::string path;
  uint32_t mode = 0;  // permission bits
  uint64_t size = 0;
  bool regular = false;
  bool directory = false;
};

// Opens path read-only without blocking on a FIFO and inspects the opened
// descriptor, so what is checked is what is read. Without follow_symlink a
// symbolic link fails with ErrSymlink.
Result<OpenedFile> OpenForRead(std::string_view path, bool follow_symlink);

// Opens the directory dir itself, never through a symbolic link, trailing
// slashes included ("keys/" naming a link to a directory is refused with
// ErrSymlink). Something else than a directory is reported as opened, with
// directory false.
Result<OpenedFile> OpenDirNoFollow(std::string_view dir);

// Reads the rest of f, at most limit bytes; one byte more is read so that a
// file grown since the fstat is refused with ErrTooLarge. The buffer wipes
// itself on every path, failures included.
Result<SecretBytes> ReadOpened(const OpenedFile& f, size_t limit);

struct ReadOptions {
  size_t limit = 0;             // maximum size in bytes (required)
  bool allow_symlink = false;   // otherwise opened with O_NOFOLLOW
  bool require_private = true;  // refuse group/other bits
};
// Reads a regular file of at most opts.limit bytes. The checks run on the
// opened descriptor, so the file read is the file checked; the limit holds
// even for a file that grows while it is read.
Result<Bytes> ReadFileLimited(std::string_view path, ReadOptions opts);
// The same for secrets, into a buffer that wipes itself.
Result<SecretBytes> ReadSecretLimited(std::string_view path, ReadOptions opts);

// A temporary file that is closed and removed when it goes, unless it was
// committed under its final name.
class TempFile {
 public:
  // A new file made with O_EXCL in dir, named prefix + random + suffix, mode
  // 0600. An empty dir is the current directory; prefix and suffix hold no
  // '/'.
  static Result<TempFile> Create(std::string_view dir, std::string_view prefix,
                                 std::string_view suffix = "");

  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  Status Chmod(uint32_t mode);  // not narrowed by the umask
  // Appends data; every MiB written starts going to disk at once, so the
  // final Sync waits only for the tail.
  Status Write(ByteView data);
  Status Sync();
  // Reports what close reports (a late write error).
  Status Close();
  // Closes if still open and renames the file over target.
  Status RenameTo(std::string_view target);
  // Closes if still open, links target to the file (failing with ErrExist
  // when target exists: nothing is replaced) and removes the temporary name.
  // A failing removal is reported although target is in place.
  Status LinkTo(std::string_view target);

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;  // empty once committed
};

// A private file that gathers a destination's bytes over one or more
// attempts and takes its place by rename once complete; an attempt cut short
// leaves it for the next one to continue.
class StagingFile {
 public:
  // The bytes an earlier attempt left at path, looked at without following a
  // link: 0 when nothing is there. Refuses a link (ErrSymlink), anything but
  // a regular file (ErrNotRegular), group or other bits (ErrNotPrivate) and
  // more than max_size bytes (ErrTooLarge).
  static Result<int64_t> Held(std::string_view path, int64_t max_size);
  // Opens path itself (created 0600, never a link in its place), makes it
  // 0600, cuts it to length bytes and positions there.
  static Result<StagingFile> Open(std::string_view path, int64_t length);
  // Drops what an attempt left, so the next one starts clean.
  static void Remove(std::string_view path);

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  // Appends data; every MiB written starts going to disk at once, so the
  // final Sync waits only for the tail.
  Status Write(ByteView data);
  Status Sync();
  // Closes the file, renames it over dest (an existing dest is replaced:
  // callers that must not replace one check first) and fsyncs dest's
  // directory.
  Status CommitTo(std::string_view dest);

 private:
  StagingFile(UniqueFd fd, std::string path, int64_t end)
      : fd_(std::move(fd)), path_(std::move(path)), end_(end), written_back_(end) {}
  UniqueFd fd_;
  std::string path_;
  int64_t end_ = 0;           // where the next write lands
  int64_t written_back_ = 0;  // writeback started for everything before
};

struct WriteOptions {
  uint32_t mode = 0600;
  bool sync_dir = false;                   // fsync the directory after the rename
  std::string_view temp_prefix = ".tmp-";  // name of the temporary file
};
// Temporary file in the same directory, chmod, write, fsync, rename over
// path, optional directory fsync. On failure the old file is untouched and
// the temporary file removed. A failing directory fsync is reported although
// the new content is already in place.
Status WriteFileAtomic(std::string_view path, ByteView data, WriteOptions opts = {});

// Write-once commit: writes data to a temporary file beside path, fsyncs it,
// hard-links it to path (failing with ErrExist if path exists), removes the
// temporary name and fsyncs the directory. An existing file is never
// replaced or changed. Failures after the link leave the file in place.
Status WriteFileOnce(std::string_view path, ByteView data, uint32_t mode = 0600,
                     std::string_view temp_prefix = ".tmp-");

// fsync of a directory by path.
Status SyncDir(std::string_view dir);

// Writes all of data to fd, retrying short writes and EINTR.
Status WriteFd(int fd, ByteView data);

// An exclusive advisory lock (flock) on a lock file, held until the object
// goes. The lock belongs to the open file, so two holders in one process
// exclude each other as two processes do.
class LockFile {
 public:
  // Opens path (created 0600, never through a symbolic link) without
  // locking it yet.
  static Result<LockFile> Open(std::string_view path);
  // Open, then Lock.
  static Result<LockFile> Acquire(std::string_view path);

  // Holds nothing.
  LockFile() = default;
  LockFile(LockFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        path_(std::move(o.path_)),
        locked_(std::exchange(o.locked_, false)) {}
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile();

  // Blocks until the lock is held.
  Status Lock();
  // Takes the lock without waiting: false when another holder has it.
  Result<bool> TryLock();
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

 private:
  LockFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void Unlock();
  UniqueFd fd_;
  std::string path_;
  bool locked_ = false;
};

// Lexical path helpers with the results of Go's path/filepath on Unix:
// DirName("a/b/") is "a/b", BaseName("/") is "/", JoinPath("a", "../b") is "b".
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// Shortest equivalent path by lexical processing ("" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace quarrix::base
