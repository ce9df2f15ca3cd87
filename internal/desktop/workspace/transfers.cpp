/*
 * Keeps one selected local folder, lists it, and moves files between local paths and a remote
 * device. OpenLocalDirectory resolves the folder and stores it in localRoot under localMu; the
 * listing and selected-path calls copy it under that lock, work on the copy, and refuse while it
 * is empty. Listings resolve links and compare the result with the root, while transfers below the
 * root open their folder or file by descriptor and refuse links on the way. Downloads then take a
 * turn per destination, check the destination again and only then hand over to the client.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/desktop/workspace/internal.h"
#include "internal/desktop/workspace/dialogs.h"
#include "internal/filetransfer/filetransfer.h"

namespace quarrix::desktop {
namespace {

// A folder with exactly 4096 entries is listed in full; one more makes the whole listing fail, so
// a caller never receives a silently shortened list.
constexpr size_t kLocalEntryLimit = 4096;
constexpr std::string_view kDefaultRootName = "Quarrix";

base::Error escapes() { return base::Error("local path escapes selected root"); }

// Every link resolved, absolute.
base::Result<std::string> resolveAll(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs every element to exist, so a missing one fails here. Callers that name a file
  // still to be created resolve its parent instead.
  if (::realpath(path.c_str(), buf) == nullptr) return base::PathError("realpath", path, errno);
  return std::string(buf);
}

// Works on the text alone. Cleaning comes first, so "a/../b" turns into "b" and passes, while
// "a/../../outside" turns into "../outside" and is refused; a name like "..x" is fine because only
// ".." itself or a leading "../" counts. Links are not looked at, so a caller still has to check
// the resolved path or open it without following links.
base::Result<std::string> cleanLocalRelative(std::string_view relative) {
  std::string clean = base::CleanPath(relative);
  if (clean.starts_with("/") || clean == ".." || clean.starts_with("../")) return escapes();
  return clean;
}

// Compares text, so both paths must already be resolved. The character after the prefix has to be
// a slash: with root /srv/a, /srv/a/x passes and /srv/ab does not. A root of "/" is answered first
// because it already ends in the slash the last test looks for.
base::Status requireWithinLocalRoot(std::string_view root, std::string_view path) {
  if (path == root || root == "/") return base::Ok();
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return base::Ok();
  }
  return escapes();
}

base::Error throughLink() {
  return base::Error("local path must not pass through a symbolic link");
}

// Opens clean (relative, already cleaned) beneath the directory root_fd
// without following any link: openat2 where the kernel has it, else one
// component at a time.
base::Result<base::UniqueFd> openBeneath(int root_fd, const std::string& clean, int flags) {
  // O_NOFOLLOW covers the last component in the fallback walk, where the caller's flags are used
  // as they are; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // The kernel answers a step above root_fd with EXDEV and a link anywhere on the path with ELOOP;
  // the error mapping below depends on these two.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // A folder asked for may end in a link: the kernel calls that "not a
  // directory".
  auto linkAtEnd = [&] {
    // fstatat may overwrite errno, and after a false answer the code below still decides and
    // reports by the original value, so it is saved here and put back.
    const int e = errno;
    struct stat st {};
    const bool link = (flags & O_DIRECTORY) != 0 && e == ENOTDIR &&
                      ::fstatat(root_fd, clean.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    errno = e;
    return link;
  };
  // Called by number, with the struct's size, by which the kernel tells which version of open_how
  // it was given.
  const long fd = ::syscall(SYS_openat2, root_fd, clean.c_str(), &how, sizeof how);
  if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
  if (errno == ELOOP || linkAtEnd()) return throughLink();
  if (errno == EXDEV) return escapes();
  // ENOSYS means a kernel without openat2, and EPERM is what a system call filter may answer for
  // it. Both go on to the walk, which meets a genuine permission error again and reports it; other
  // errors end here.
  if (errno != ENOSYS && errno != EPERM) return base::PathError("open", clean, errno);
  // The walk replaces dir at each step, so it starts from a duplicate and leaves the caller's
  // root_fd open.
  base::UniqueFd dir(::dup(root_fd));
  if (!dir.Valid()) return base::PathError("dup", clean, errno);
  std::vector<std::string> parts;
  // "a/b/c.txt" gives "a", "b" and "c.txt". A path without a slash gives one part, so the list is
  // never empty and the loop below always opens something with the caller's flags.
  for (size_t at = 0;;) {
    const size_t slash = clean.find('/', at);
    parts.push_back(clean.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    const bool last = i + 1 == parts.size();
    // openat would climb above root_fd on "..", and in this branch no RESOLVE_BENEATH stops it.
    if (parts[i] == "..") return escapes();
    // Each part is opened relative to the folder already held, so renaming a parent during the
    // walk cannot redirect it. Middle parts must be folders; the caller's flags apply to the last
    // part only.
    const int next = ::openat(dir.Get(), parts[i].c_str(),
                              last ? flags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Linux answers ENOTDIR, not ELOOP, for a link opened with both O_DIRECTORY and O_NOFOLLOW,
      // as middle parts are. For the last part linkAtEnd looks at the entry itself before calling
      // it a link.
      if (errno == ELOOP || (!last && errno == ENOTDIR) || (last && linkAtEnd())) {
        return throughLink();
      }
      return base::PathError("open", clean, errno);
    }
    dir = base::UniqueFd(next);
  }
  return dir;
}

// The mode must come from a stat that does not follow links, or "symlink" could never be the
// answer. FIFOs, sockets and device nodes all come out as "other".
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  return "other";
}

// root must be in resolved form, as OpenLocalDirectory stores it, because the resolved folder is
// compared with it as text. A link inside relative is followed as long as its target stays within
// the root. The result carries the cleaned relative path, not the resolved one.
base::Result<LocalDirectory> listLocalDirectory(const std::string& root, std::string_view relative) {
  const std::string clean = TRY(cleanLocalRelative(relative));
  const std::string dir = TRY(resolveAll(base::JoinPath(root, clean)));
  TRY(requireWithinLocalRoot(root, dir));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  // Closes the stream on every return below, the error returns included.
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{d};
  std::vector<LocalFileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It has
    // to be cleared before each call, since the calls made for the previous entry may have left a
    // value in it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::PathError("readdirent", dir, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Stop at the first entry past the limit instead of reading on.
    if (entries.size() == kLocalEntryLimit) {
      return base::Error("local directory exceeds entry limit");
    }
    struct stat st {};
    // Looked up through the open stream and without following links, so a link is listed as itself
    // even when its target is gone. An entry removed after readdir returned it fails the whole
    // listing.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::PathError("lstat", base::JoinPath(dir, name), errno);
    }
    LocalFileEntry entry;
    entry.Name = std::string(name);
    entry.Kind = kindOf(st.st_mode);
    // Only a regular file reports its size; folders, links and the rest get 0.
    entry.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    // Keeps the permission bits alone: a regular file's 0100644 becomes 0644, and setuid, setgid
    // and sticky bits are dropped.
    entry.Mode = st.st_mode & 0777;
    // The seconds are widened to 64 bits before the multiplication. A time of 2 s and 5 ns gives
    // 2000000005.
    entry.ModifiedUnixNano =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entries.push_back(std::move(entry));
  }
  // Folders come first, then names by byte value, so "B" sorts before "a". Names in one folder are
  // unique, which makes the order the same on each call whatever readdir yields.
  std::sort(entries.begin(), entries.end(), [](const LocalFileEntry& a, const LocalFileEntry& b) {
    const bool ad = a.Kind == "directory", bd = b.Kind == "directory";
    if (ad != bd) return ad;
    return a.Name < b.Name;
  });
  return LocalDirectory{root, clean, std::move(entries)};
}

// Creates path and missing parents with mode 0700; existing ones keep theirs.
base::Status mkdirAllKeep(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path), built;
  // For /home/u/x this tries "/", "/home", "/home/u" and "/home/u/x" in turn. EEXIST is also the
  // answer when the last element is a file; OpenLocalDirectory finds that out with its own folder
  // check.
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::PathError("mkdir", built.string(), errno);
    }
  }
  return base::Ok();
}

// The destination rules, looked at without following links: a missing file
// goes ahead, a regular one only with overwrite. Its staging file must be
// a regular file too when it exists.
base::Status checkDestination(const LocalDestination& dest, bool overwrite) {
  // The destination itself is judged first, so its error wins over one about the staging file.
  TRY(checkLocalDestination(dest, overwrite));
  struct stat st {};
  const std::string part = filetransfer::StagingName(dest.name);
  // No staging file is fine, and a regular one passes whatever overwrite says. A folder or a link
  // under that name is refused even with overwrite.
  if (::fstatat(dest.dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return base::PathError("lstat", filetransfer::StagingPath(dest.path), errno);
  } else if (!S_ISREG(st.st_mode)) {
    return base::Error("local destination is not a regular file");
  }
  return base::Ok();
}

}  // namespace

// The name is looked up in the folder already opened, wherever dest.path leads by now; the path
// serves only the error text. A link is refused even with overwrite. The answer holds just for
// this moment, so downloadToLocal asks again once it has its turn.
base::Status checkLocalDestination(const LocalDestination& dest, bool overwrite) {
  struct stat st {};
  if (::fstatat(dest.dir.Get(), dest.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::PathError("lstat", dest.path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    return base::Error("local destination is not a regular file");
  } else if (!overwrite) {
    return base::Error("local destination exists");
  }
  return base::Ok();
}

// The returned function owns copies of both strings but only points at the Workspace, which must
// therefore outlive the transfer that reports through it.
std::function<void(int64_t, int64_t)> Workspace::transferProgress(std::string kind,
                                                            std::string instance) {
  return [this, kind = std::move(kind), instance = std::move(instance)](int64_t done,
                                                                       int64_t total) {
    core.emit(kEventTransferProgress, TransferProgress{instance, kind, done, total});
  };
}

namespace {
// Used by the transfers that take free local paths; those below the selected root answer with
// kOperationBusy instead.
constexpr const char* kTransferBusy = "another file transfer is already active";
using TransferOp = std::function<base::Result<admincore::TransferResult>(const admincore::Client&)>;
}  // namespace

// local_path is passed on as given and is not held to the selected root. The lambda borrows the
// arguments by reference, so it must not be kept beyond this call.
base::Result<admincore::TransferResult> Workspace::UploadFile(std::string local_path,
                                                        std::string remote_path, bool overwrite) {
  return withSelectedFile<admincore::TransferResult>(
      kTransferBusy, TransferOp([&](const admincore::Client& c) {
        return c.Upload(core.context(), local_path, remote_path, overwrite, transferProgress("upload", ""));
      }));
}

base::Result<admincore::TransferResult> Workspace::DownloadFile(std::string remote_path,
                                                          std::string local_path) {
  // Opens the target folder, making it if missing, before the operation is started, so this can
  // have happened even when the call then ends with the busy error. Overwrite is fixed to true
  // below: an existing regular file is replaced.
  const LocalDestination dest = TRY(openLocalDestination(local_path));
  return withSelectedFile<admincore::TransferResult>(
      kTransferBusy, TransferOp([&](const admincore::Client& c) {
        return downloadToLocal(core.context(), c, remote_path, dest, true, "");
      }));
}

base::Result<LocalDirectory> Workspace::ChooseLocalDirectory(std::string title) {
  const Dialogs* d = core.context().Value(kDialogsKey);
  if (d == nullptr || !d->directory) return base::Error("no window to show the dialog");
  std::string chosen = TRY(d->directory(title));
  // An empty answer is a cancelled dialog. It must not reach OpenLocalDirectory, which takes a
  // blank path as a request for the default folder and would change the root.
  if (chosen.empty()) return LocalDirectory{};
  return OpenLocalDirectory(std::move(chosen));
}

// localRoot changes only after the path is resolved and known to be a folder, so a failure up to
// there keeps the previous root. An error from the listing at the end comes later and leaves the
// new root selected.
base::Result<LocalDirectory> Workspace::OpenLocalDirectory(std::string path) {
  if (base::TrimSpace(path).empty()) {
    const std::string dir = TRY(core.homeDir());
    path = base::JoinPath(dir, kDefaultRootName);
    TRY(mkdirAllKeep(path));
  }
  // Stored in resolved form because later checks compare resolved paths with it; a link left in
  // the root would make everything below it look like an escape.
  std::string root = TRY(resolveAll(path));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error("selected local path is not a directory");
  }
  {
    std::lock_guard lock(localMu);
    localRoot = root;
  }
  return listLocalDirectory(root, ".");
}

base::Result<LocalDirectory> Workspace::ListLocalDirectory(std::string relative) {
  std::string root;
  {
    std::lock_guard lock(localMu);
    root = localRoot;
  }
  if (root.empty()) return base::Error("choose a local directory first");
  return listLocalDirectory(root, relative);
}

// Gives a path as text for a file below the root. With existing the whole path is resolved, so a
// link inside the root yields its target; without it only the parent is resolved, since the file
// may not exist, and the last name stays as written.
base::Result<std::string> Workspace::resolveSelectedLocalPath(std::string_view relative, bool existing) {
  std::string root;
  {
    std::lock_guard lock(localMu);
    root = localRoot;
  }
  if (root.empty()) return base::Error("choose a local directory first");
  auto clean = cleanLocalRelative(relative);
  // "." is the root itself and so never a file. An escaping path gets this same general error
  // here, not the one from cleanLocalRelative.
  if (!clean || *clean == ".") return base::Error("invalid local file path");
  if (existing) {
    std::string resolved = TRY(resolveAll(base::JoinPath(root, *clean)));
    TRY(requireWithinLocalRoot(root, resolved));
    return resolved;
  }
  // The parent has to exist: nothing is created here, and a missing folder comes back as the
  // realpath error.
  std::string parent = TRY(resolveAll(base::JoinPath(root, base::DirName(*clean))));
  TRY(requireWithinLocalRoot(root, parent));
  return base::JoinPath(parent, base::BaseName(*clean));
}

base::Result<base::UniqueFd> Workspace::openSelectedLocalSource(std::string_view relative) {
  std::string root;
  {
    std::lock_guard lock(localMu);
    root = localRoot;
  }
  if (root.empty()) return base::Error("choose a local directory first");
  auto clean = cleanLocalRelative(relative);
  if (!clean || *clean == ".") return base::Error("invalid local file path");
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return base::PathError("open", root, errno);
  // Non-blocking, so a FIFO put in its place cannot hold the call.
  base::UniqueFd fd = TRY(openBeneath(dir.Get(), *clean, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked belongs to the very file the
  // upload will read.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error("selected local path is not a regular file");
  }
  return fd;
}

base::Result<admincore::TransferResult> Workspace::UploadLocalFile(std::string relative,
                                                             std::string remote_path,
                                                             bool overwrite) {
  // Opened and checked before the operation starts, so a bad path is refused without a device. The
  // lambda moves the descriptor out, so it can do its work only once.
  base::UniqueFd source = TRY(openSelectedLocalSource(relative));
  return withSelectedFile<admincore::TransferResult>(
      kOperationBusy, TransferOp([&](const admincore::Client& c) {
        return c.UploadOpened(core.context(), std::move(source), remote_path, overwrite,
                              transferProgress("upload", ""));
      }));
}

base::Result<LocalDestination> Workspace::openSelectedLocalDestination(std::string_view relative) {
  std::string root;
  {
    std::lock_guard lock(localMu);
    root = localRoot;
  }
  if (root.empty()) return base::Error("choose a local directory first");
  auto clean = cleanLocalRelative(relative);
  if (!clean || *clean == ".") return base::Error("invalid local file path");
  base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid()) return base::PathError("open", root, errno);
  LocalDestination dest;
  // For "a/b/c.txt" this holds the folder a/b and leaves "c.txt" as the name. The folder must
  // exist, and the name is not examined here; checkDestination does that.
  dest.dir = TRY(openBeneath(top.Get(), base::DirName(*clean), O_RDONLY | O_DIRECTORY));
  dest.name = base::BaseName(*clean);
  dest.path = base::JoinPath(root, *clean);
  return dest;
}

base::Result<LocalDestination> Workspace::openLocalDestination(std::string_view path) {
  if (path.empty()) return base::Error("invalid local file path");
  const std::string dir = base::DirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing folder is created and then opened again; any other failure is reported as it
  // is.
  if (fd < 0 && errno == ENOENT) {
    TRY(base::MkdirAllPrivate(dir));
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return base::PathError("open", dir, errno);
  LocalDestination dest;
  dest.dir = base::UniqueFd(fd);
  dest.name = base::BaseName(path);
  // A name is needed to create the file under, and a trailing slash asks for a folder, so both are
  // refused.
  if (dest.name.empty() || dest.name == "." || dest.name == ".." || path.ends_with("/")) {
    return base::Error("invalid local file path");
  }
  dest.path = std::string(path);
  return dest;
}

base::Result<std::shared_ptr<void>> Workspace::destinationTurn(const LocalDestination& dest) {
  struct stat st {};
  if (::fstat(dest.dir.Get(), &st) != 0) return base::PathError("fstat", dest.path, errno);
  // The folder's device and inode identify it however it was reached, so two paths to one folder
  // share a turn. Device 5, inode 77 and name x.txt give "5:77/x.txt".
  std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + dest.name;
  std::shared_ptr<std::mutex> same;
  {
    std::lock_guard lock(destinationsMu);
    auto& slot = destinations[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    same = slot;
  }
  // Waited for outside destinationsMu: the current holder needs that lock to clean up, and other
  // destinations must not wait behind this one. The copy in same keeps the mutex alive meanwhile.
  same->lock();
  // The last holder of a destination takes its entry out again.
  return std::shared_ptr<void>(same.get(), [this, key = std::move(key), same](void*) mutable {
    // Runs when the returned pointer is dropped; the pointer is only a token for the turn. A
    // std::mutex must be unlocked by the thread that locked it, so the token has to be released on
    // the thread that took it.
    same->unlock();
    std::lock_guard lock(destinationsMu);
    // The own reference goes first, so a count of 1 means that only the map still holds the mutex.
    // Waiters take their copy under destinationsMu, so none can appear between the test and the
    // erase.
    same.reset();
    auto it = destinations.find(key);
    if (it != destinations.end() && it->second.use_count() == 1) destinations.erase(it);
  });
}

base::Result<admincore::TransferResult> Workspace::DownloadRemoteToLocal(std::string remote_path,
                                                                   std::string relative,
                                                                   bool overwrite) {
  // Opened before the device's file lock is waited for: what the name's
  // folders point at meanwhile does not matter.
  const LocalDestination dest = TRY(openSelectedLocalDestination(relative));
  // Checked here so a refusal needs no device, and once more in downloadToLocal, because the
  // folder can change while the operation waits.
  TRY(checkDestination(dest, overwrite));
  return withSelectedFile<admincore::TransferResult>(
      kOperationBusy, TransferOp([&](const admincore::Client& c) {
        return downloadToLocal(core.context(), c, remote_path, dest, overwrite, "");
      }));
}

base::Result<admincore::TransferResult> Workspace::downloadToLocal(
    const base::Context& dctx, const admincore::Client& c, const std::string& remote_path,
    const LocalDestination& dest, bool overwrite, const std::string& instance) {
  // Two downloads to one file would share its staging file: one after the
  // other, and the staging file's lock refuses any other writer.
  std::shared_ptr<void> turn = TRY(destinationTurn(dest));
  // Must follow the turn: a download that just finished may have created this very file, and
  // without overwrite the second one is then refused. The turn variable looks idle but has to live
  // until DownloadTo returns.
  TRY(checkDestination(dest, overwrite));
  // Without overwrite the finished file is linked into place, which fails
  // instead of replacing a file that appeared meanwhile.
  return c.DownloadTo(dctx, remote_path, dest.At(overwrite),
                      transferProgress("download", instance));
}

}  // namespace quarrix::desktop
