// Private files: created 0600 (directories 0700), refused when they carry
// group or other bits or (where asked) sit behind a symbolic link; atomic
// replacement; hard-link commits for write-once secrets; bounded reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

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

// Creates dir and missing parents with mode 0700 (existing ones untouched).
// An existing non-directory in the way fails with ENOTDIR.
Status MkdirAllPrivate(std::string_view dir);

struct CheckOptions {
  bool allow_symlink = false;  // follow a symbolic link instead of refusing it
};
// Fails if path is a symbolic link (unless allowed), or carries group/other
// permission bits. Reports ErrNotExist through PathError when missing.
Status CheckPrivate(std::string_view path, CheckOptions opts = {});

struct ReadOptions {
  size_t limit = 0;             // maximum size in bytes (required)
  bool allow_symlink = false;   // otherwise opened with O_NOFOLLOW
  bool require_private = true;  // refuse group/other bits
};
// Reads a regular file of at most opts.limit bytes. The checks run on the
// opened descriptor, so the file read is the file checked; the limit holds
// even for a file that grows while it is read.
Result<Bytes> ReadFileLimited(std::string_view path, ReadOptions opts);

struct WriteOptions {
  uint32_t mode = 0600;
  bool sync_dir = false;                   // fsync the directory after the rename
  std::string_view temp_prefix = ".tmp-";  // name of the temporary file
};
// Temporary file in the same directory, write, fsync, chmod, rename over
// path, optional directory fsync. On failure the old file is untouched and
// the temporary file removed. A failing directory fsync is reported although
// the new content is already in place.
Status WriteFileAtomic(std::string_view path, ByteView data, WriteOptions opts = {});

// Creates a new file with O_EXCL in dir, named prefix + random + suffix, mode
// 0600. Returns the open descriptor (the caller closes it) and the path. An
// empty dir is the current directory; prefix and suffix hold no '/'.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTempExclusive(std::string_view dir, std::string_view prefix,
                                     std::string_view suffix = "");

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

// Lexical path helpers with the results of Go's path/filepath on Unix:
// DirName("a/b/") is "a/b", BaseName("/") is "/", JoinPath("a", "../b") is "b".
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// Shortest equivalent path by lexical processing ("" becomes ".").
std::string CleanPath(std::string_view path);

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

}  // namespace quarrix::base
