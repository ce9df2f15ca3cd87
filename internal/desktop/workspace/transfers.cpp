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

constexpr size_t kLocalEntryLimit = 4096;
constexpr std::string_view kDefaultRootName = "Quarrix";

base::Error escapes() { return base::Error("local path escapes selected root"); }

// Every link resolved, absolute.
base::Result<std::string> resolveAll(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::PathError("realpath", path, errno);
  return std::string(buf);
}

base::Result<std::string> cleanLocalRelative(std::string_view relative) {
  std::string clean = base::CleanPath(relative);
  if (clean.starts_with("/") || clean == ".." || clean.starts_with("../")) return escapes();
  return clean;
}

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
  flags |= O_NOFOLLOW | O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, clean.c_str(), &how, sizeof how);
  if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
  if (errno == ELOOP) return throughLink();
  if (errno == EXDEV) return escapes();
  if (errno != ENOSYS && errno != EPERM) return base::PathError("open", clean, errno);
  base::UniqueFd dir(::dup(root_fd));
  if (!dir.Valid()) return base::PathError("dup", clean, errno);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t slash = clean.find('/', at);
    parts.push_back(clean.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == "..") return escapes();
    const int next = ::openat(dir.Get(), parts[i].c_str(),
                              last ? flags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || (!last && errno == ENOTDIR)) return throughLink();
      return base::PathError("open", clean, errno);
    }
    dir = base::UniqueFd(next);
  }
  return dir;
}

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  return "other";
}

base::Result<LocalDirectory> listLocalDirectory(const std::string& root, std::string_view relative) {
  const std::string clean = TRY(cleanLocalRelative(relative));
  const std::string dir = TRY(resolveAll(base::JoinPath(root, clean)));
  TRY(requireWithinLocalRoot(root, dir));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{d};
  std::vector<LocalFileEntry> entries;
  for (;;) {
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
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::PathError("lstat", base::JoinPath(dir, name), errno);
    }
    LocalFileEntry entry;
    entry.Name = std::string(name);
    entry.Kind = kindOf(st.st_mode);
    entry.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    entry.Mode = st.st_mode & 0777;
    entry.ModifiedUnixNano =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entries.push_back(std::move(entry));
  }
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
base::Status checkDestination(const std::string& dest, bool overwrite) {
  TRY(checkLocalDestination(dest, overwrite));
  struct stat st {};
  const std::string part = filetransfer::StagingPath(dest);
  if (::lstat(part.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathError("lstat", part, errno);
  } else if (!S_ISREG(st.st_mode)) {
    return base::Error("local destination is not a regular file");
  }
  return base::Ok();
}

}  // namespace

base::Status checkLocalDestination(const std::string& dest, bool overwrite) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathError("lstat", dest, errno);
  } else if (!S_ISREG(st.st_mode)) {
    return base::Error("local destination is not a regular file");
  } else if (!overwrite) {
    return base::Error("local destination exists");
  }
  return base::Ok();
}

std::function<void(int64_t, int64_t)> Workspace::transferProgress(std::string kind,
                                                            std::string instance) {
  return [this, kind = std::move(kind), instance = std::move(instance)](int64_t done,
                                                                       int64_t total) {
    core.emit(kEventTransferProgress, TransferProgress{instance, kind, done, total});
  };
}

namespace {
constexpr const char* kTransferBusy = "another file transfer is already active";
using TransferOp = std::function<base::Result<admincore::TransferResult>(const admincore::Client&)>;
}  // namespace

base::Result<admincore::TransferResult> Workspace::UploadFile(std::string local_path,
                                                        std::string remote_path, bool overwrite) {
  return withSelectedFile<admincore::TransferResult>(
      kTransferBusy, TransferOp([&](const admincore::Client& c) {
        return c.Upload(core.context(), local_path, remote_path, overwrite, transferProgress("upload", ""));
      }));
}

base::Result<admincore::TransferResult> Workspace::DownloadFile(std::string remote_path,
                                                          std::string local_path) {
  return withSelectedFile<admincore::TransferResult>(
      kTransferBusy, TransferOp([&](const admincore::Client& c) {
        return c.Download(core.context(), remote_path, local_path, transferProgress("download", ""));
      }));
}

base::Result<LocalDirectory> Workspace::ChooseLocalDirectory(std::string title) {
  const Dialogs* d = core.context().Value(kDialogsKey);
  if (d == nullptr || !d->directory) return base::Error("no window to show the dialog");
  std::string chosen = TRY(d->directory(title));
  if (chosen.empty()) return LocalDirectory{};
  return OpenLocalDirectory(std::move(chosen));
}

base::Result<LocalDirectory> Workspace::OpenLocalDirectory(std::string path) {
  if (base::TrimSpace(path).empty()) {
    const std::string dir = TRY(core.homeDir());
    path = base::JoinPath(dir, kDefaultRootName);
    TRY(mkdirAllKeep(path));
  }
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

base::Result<std::string> Workspace::resolveSelectedLocalPath(std::string_view relative, bool existing) {
  std::string root;
  {
    std::lock_guard lock(localMu);
    root = localRoot;
  }
  if (root.empty()) return base::Error("choose a local directory first");
  auto clean = cleanLocalRelative(relative);
  if (!clean || *clean == ".") return base::Error("invalid local file path");
  if (existing) {
    std::string resolved = TRY(resolveAll(base::JoinPath(root, *clean)));
    TRY(requireWithinLocalRoot(root, resolved));
    return resolved;
  }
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
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error("selected local path is not a regular file");
  }
  return fd;
}

base::Result<admincore::TransferResult> Workspace::UploadLocalFile(std::string relative,
                                                             std::string remote_path,
                                                             bool overwrite) {
  base::UniqueFd source = TRY(openSelectedLocalSource(relative));
  return withSelectedFile<admincore::TransferResult>(
      kOperationBusy, TransferOp([&](const admincore::Client& c) {
        return c.UploadOpened(core.context(), std::move(source), remote_path, overwrite,
                              transferProgress("upload", ""));
      }));
}

base::Result<admincore::TransferResult> Workspace::DownloadRemoteToLocal(std::string remote_path,
                                                                   std::string relative,
                                                                   bool overwrite) {
  const std::string dest = TRY(resolveSelectedLocalPath(relative, false));
  TRY(checkDestination(dest, overwrite));
  return withSelectedFile<admincore::TransferResult>(
      kOperationBusy, TransferOp([&](const admincore::Client& c) {
        return downloadToLocal(core.context(), c, remote_path, dest, overwrite, "");
      }));
}

base::Result<admincore::TransferResult> Workspace::downloadToLocal(const base::Context& dctx,
                                                             const admincore::Client& c,
                                                             const std::string& remote_path,
                                                             const std::string& dest,
                                                             bool overwrite,
                                                             const std::string& instance) {
  // Two downloads to one file would share its staging file and the later
  // one would replace the earlier: one after the other.
  std::shared_ptr<std::mutex> same;
  {
    std::lock_guard lock(destinationsMu);
    auto& slot = destinations[dest];
    if (!slot) slot = std::make_shared<std::mutex>();
    same = slot;
  }
  // The last download to a destination takes its entry out again.
  struct forget {
    Workspace& app;
    const std::string& dest;
    std::shared_ptr<std::mutex>& same;
    ~forget() {
      std::lock_guard lock(app.destinationsMu);
      same.reset();
      auto it = app.destinations.find(dest);
      if (it != app.destinations.end() && it->second.use_count() == 1) app.destinations.erase(it);
    }
  } forgotten{*this, dest, same};
  std::lock_guard serial(*same);
  TRY(checkDestination(dest, overwrite));
  auto progress = transferProgress("download", instance);
  if (overwrite) return c.Download(dctx, remote_path, dest, progress);

  // Without overwrite the file arrives in a private folder beside the
  // destination and is linked into place, which fails instead of replacing
  // a file that appeared meanwhile.
  const std::string dir = base::DirName(dest);
  std::string stage = base::JoinPath(dir, ".quarrix-download-XXXXXX");
  if (::mkdtemp(stage.data()) == nullptr) return base::PathError("mkdtemp", dir, errno);
  struct remover {
    std::string path;
    ~remover() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{stage};
  const std::string staged = base::JoinPath(stage, base::BaseName(dest));
  admincore::TransferResult r = TRY(c.Download(dctx, remote_path, staged, progress));
  if (::link(staged.c_str(), dest.c_str()) != 0) {
    if (errno == EEXIST) return base::Error("local destination exists");
    return base::PathError("link", dest, errno);
  }
  TRY(base::SyncDir(dir));
  return r;
}

}  // namespace quarrix::desktop
