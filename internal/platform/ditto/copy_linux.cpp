/*
 * Copies one file or a whole tree, refusing links and special files, and succeeds only once
 * everything is flushed to disk. Copy opens the source and the target's parent, then CopyDir walks
 * the tree by descriptor and CopyFile fills each file. Finished files pass to a Flusher, whose
 * thread syncs and closes them while copying goes on; its mutex guards the queue and the first
 * failure. After an error, what was already written stays in place.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/sys/sys.h"
#include "internal/platform/ditto/ditto.h"

namespace quarrix::platform::ditto {

namespace {

// Deep enough for any bundle; a deeper tree is refused rather than followed.
constexpr int kMaxDepth = 64;

base::Error Refuse(const std::string& path, std::string_view why) {
  return base::Error("ditto: " + path + ": " + std::string(why));
}

// Flushes copied files on a thread of its own: each starts going to disk as
// soon as it is copied and is flushed while the next ones are copied (a
// flush costs about the same per byte whenever it comes). Every file is
// flushed before Copy returns.
class Flusher {
 public:
  Flusher() : thread_([this] { Run(); }) {}
  ~Flusher() { Join(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Queues fd; waits while many are queued, so a tree of many files holds
  // few descriptors. The first failure so far, if any.
  base::Status Add(base::UniqueFd fd, std::string path) {
    (void)base::sys::StartWriteback(fd.Get(), 0, 0);
    std::unique_lock l(mu_);
    // A failure also ends the wait. It is then returned instead of queueing the file, whose
    // descriptor closes along with fd.
    room_.wait(l, [&] { return pending_.size() < kMaxPending || failure_; });
    if (failure_) return *failure_;
    pending_.emplace_back(std::move(fd), std::move(path));
    work_.notify_one();
    return base::Ok();
  }

  // Waits until every queued file is flushed; the first failure, if any.
  base::Status FlushAll() {
    Join();
    if (failure_) return *failure_;
    return base::Ok();
  }

 private:
  static constexpr size_t kMaxPending = 64;

  // Lets the thread finish the queue, then waits for it. After FlushAll the destructor calls this
  // again; joinable is then false and nothing is waited for.
  void Join() {
    {
      // Set under the lock, or the thread could test done_, miss the notify and then sleep for
      // good.
      std::lock_guard l(mu_);
      done_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    for (;;) {
      std::pair<base::UniqueFd, std::string> next;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return !pending_.empty() || done_; });
        // Empty here means done_ is set, so files still queued at Join are flushed before the
        // thread ends.
        if (pending_.empty()) return;
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      room_.notify_one();
      auto& [fd, path] = next;
      std::optional<base::Error> failed;
      // The lock is not held during the flush, so Add can go on queueing. Release gives up
      // ownership first, so the descriptor is not closed twice.
      if (::fsync(fd.Get()) != 0) {
        failed = base::PathError("ditto: fsync", path, errno);
      } else if (::close(fd.Release()) != 0) {
        failed = base::PathError("ditto: close", path, errno);
      }
      if (failed) {
        std::lock_guard l(mu_);
        // Later failures are dropped, but the loop goes on and still flushes the rest of the
        // queue.
        if (!failure_) failure_ = std::move(failed);
        room_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::pair<base::UniqueFd, std::string>> pending_;
  std::optional<base::Error> failure_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

base::Status CopyFile(int src_fd, const struct stat& st, int dst_dir, const std::string& name,
                      const std::string& dst_path, Flusher& flusher) {
  // O_EXCL makes an existing target an error instead of overwriting it. Mode 0600 keeps the file
  // private while it fills.
  base::UniqueFd out(
      ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return base::PathError("ditto: create", dst_path, errno);
  // The size from fstat caps the copy, so a file that grows meanwhile is not chased. Reads follow
  // in_off and writes follow the output's own offset, so the fallback can start midway: of 200000
  // bytes with 65536 done, 134464 are left, read as 65536, 65536 and 3392 when reads come back
  // full.
  off_t left = st.st_size;
  off_t in_off = 0;
  while (left > 0) {
    ssize_t n =
        ::copy_file_range(src_fd, &in_off, out.Get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // Fall back to plain reads and writes from where the fast path stopped.
      char buf[1 << 16];
      while (left > 0) {
        ssize_t r = ::pread(src_fd, buf, std::min<off_t>(left, sizeof buf), in_off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::PathError("ditto: read", dst_path, errno);
        if (r == 0) break;
        TRY(base::WriteFd(out.Get(),
                          base::ByteView(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(r))));
        in_off += r;
        left -= r;
      }
      break;
    }
    if (n < 0) return base::PathError("ditto: copy", dst_path, errno);
    if (n == 0) break;  // the source shrank: copy what is there
    left -= n;
  }
  // Comes after the writes, since writing can clear the set-user-ID bit. Unlike the mode given to
  // openat, this one is not cut by the umask.
  if (::fchmod(out.Get(), st.st_mode & 07777) != 0)
    return base::PathError("ditto: chmod", dst_path, errno);
  return flusher.Add(std::move(out), dst_path);
}

base::Status CopyDir(int src_fd, const struct stat& st, int dst_parent, const std::string& name,
                     const std::string& src_path, const std::string& dst_path, int depth,
                     Flusher& flusher) {
  // The top folder is depth 0, so depth 64 is still copied and depth 65 is refused before its
  // target is made.
  if (depth > kMaxDepth) return Refuse(src_path, "tree is nested too deeply");
  // Private while it fills; the source's mode once complete.
  if (::mkdirat(dst_parent, name.c_str(), 0700) != 0)
    return base::PathError("ditto: mkdir", dst_path, errno);
  base::UniqueFd dst(
      ::openat(dst_parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.Valid()) return base::PathError("ditto: open", dst_path, errno);

  // closedir closes the descriptor it was given, and src_fd is still needed for openat below, so
  // the listing runs on a duplicate.
  int dup = ::dup(src_fd);
  if (dup < 0) return base::PathError("ditto: open", src_path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return base::PathError("ditto: open", src_path, e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno tells them apart, and it is
  // saved before closedir can change it.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::PathError("ditto: read directory", src_path, e);
  std::sort(names.begin(), names.end());

  for (const auto& n : names) {
    const std::string s = src_path + "/" + n;
    const std::string t = dst_path + "/" + n;
    // A link fails here with ELOOP, and O_NONBLOCK keeps a pipe from waiting for a writer. The
    // fstat below then describes the very object that was opened.
    base::UniqueFd fd(::openat(src_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == ELOOP) return Refuse(s, "symbolic link not copied");
      return base::PathError("ditto: open", s, errno);
    }
    struct stat cst {};
    if (::fstat(fd.Get(), &cst) != 0) return base::PathError("ditto: fstat", s, errno);
    if (S_ISDIR(cst.st_mode)) {
      TRY(CopyDir(fd.Get(), cst, dst.Get(), n, s, t, depth + 1, flusher));
    } else if (S_ISREG(cst.st_mode)) {
      TRY(CopyFile(fd.Get(), cst, dst.Get(), n, t, flusher));
    } else {
      return Refuse(s, "special file not copied");
    }
  }
  // Left until now because a source mode without write permission, such as 0555, could stop the
  // entries above from being created.
  if (::fchmod(dst.Get(), st.st_mode & 07777) != 0)
    return base::PathError("ditto: chmod", dst_path, errno);
  if (::fsync(dst.Get()) != 0) return base::PathError("ditto: fsync", dst_path, errno);
  return base::Ok();
}

}  // namespace

base::Status Copy(const std::string& src, const std::string& dst) {
  base::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ELOOP) return Refuse(src, "symbolic link not copied");
    return base::PathError("ditto: open", src, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::PathError("ditto: fstat", src, errno);
  const std::string parent = base::DirName(dst);
  const std::string name = base::BaseName(dst);
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return base::PathError("ditto: open", parent, errno);
  Flusher flusher;
  if (S_ISDIR(st.st_mode)) {
    TRY(CopyDir(fd.Get(), st, dir.Get(), name, src, dst, 0, flusher));
  } else if (S_ISREG(st.st_mode)) {
    TRY(CopyFile(fd.Get(), st, dir.Get(), name, dst, flusher));
  } else {
    return Refuse(src, "special file not copied");
  }
  // File contents must reach the disk before the parent folder's new entry is synced.
  TRY(flusher.FlushAll());
  if (::fsync(dir.Get()) != 0) return base::PathError("ditto: fsync", parent, errno);
  return base::Ok();
}

}  // namespace quarrix::platform::ditto
