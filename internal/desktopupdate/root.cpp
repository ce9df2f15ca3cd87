// The update root, job directory validation and the path checks all update
// code uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/platform/configdir/configdir.h"

namespace quarrix::desktopupdate {

// Only composes the path, creating and checking nothing: a configuration folder /x gives
// /x/quarrix/updates.
base::Result<std::string> RootDir() {
  auto config = TRY(platform::configdir::UserConfigDir());
  return base::JoinPath(base::JoinPath(config, "quarrix"), "updates");
}

base::Status ValidateJob(const std::string& path) {
  const std::string root = TRY(RootDir());
  // Compared as written: a trailing separator, a relative path or a deeper
  // folder names no job.
  if (base::DirName(path) != base::JoinPath(root, kJobsDir) ||
      !base::BaseName(path).starts_with(kJobPrefix) || path.ends_with('/')) {
    return base::Error("invalid update job");
  }
  // Must come before the stat below, which follows symlinks and would report the mode of a link's
  // target.
  TRY(regularPath(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  // Any permission for group or others refuses the job: 0700 & 077 is 0, while 0750 & 077 leaves
  // 050.
  if ((st.st_mode & 077) != 0) return base::Error("update job must be private");
  return base::Ok();
}

// Syncing the directory makes created or renamed entries durable; syncing a file alone does not
// promise that its name survives a crash.
base::Status syncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::PathError("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return base::PathError("sync", dir, errno);
  return base::Ok();
}

// Walks upwards with lstat, so /a/b/c checks /a/b/c, /a/b and /a, but not the root itself. A
// missing component is an error.
base::Status regularPath(const std::string& path) {
  std::string p = path;
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::PathError("lstat", p, errno);
    if (S_ISLNK(st.st_mode)) return base::Error("update path contains a symlink");
    std::string parent = base::DirName(p);
    if (parent == "/" || parent == "." || parent == p) return base::Ok();
    p = std::move(parent);
  }
}

}  // namespace quarrix::desktopupdate
