/*
 * Computes the SHA-256 of a file, either in one pass or on a thread that trails the writer. HashFd
 * and HashFile share one read loop, while FileHashFollower starts its thread on construction and
 * lets Written and Final raise the mark it may read up to. The mutex covers that mark and the
 * flags; the hasher and the error belong to the thread until Final has joined it.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/cryptoutil/hashfollower.h"

namespace quarrix::tls::cryptoutil {

namespace {

constexpr size_t kHashChunk = 1 << 16;

// path only names the file in errors; empty when the caller has none.
base::Result<Digest256> hashRange(int fd, int64_t limit, std::string_view path) {
  Sha256Hasher h;
  base::Bytes buf(kHashChunk);
  int64_t pos = 0;
  while (limit < 0 || pos < limit) {
    // A limit of 65537 gives a read of 65536 bytes and then one of 1; a negative limit asks for
    // full chunks until the file ends.
    const size_t want =
        limit < 0 ? kHashChunk : static_cast<size_t>(std::min<int64_t>(limit - pos, kHashChunk));
    const ssize_t n = ::pread(fd, buf.data(), want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (path.empty()) return base::Errorf("read: %w", base::ErrnoError(errno));
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    h.Update(base::ByteView(buf).first(static_cast<size_t>(n)));
    pos += n;
  }
  return h.Final();
}

}  // namespace

base::Result<Digest256> HashFd(int fd, int64_t limit) { return hashRange(fd, limit, ""); }

base::Result<Digest256> HashFile(std::string_view path, bool follow_symlink) {
  const base::OpenedFile f = TRY(base::OpenForRead(path, follow_symlink));
  if (!f.regular) {
    return base::Error(base::Sprintf("%s is not a regular file", f.path)).Tagged(base::ErrNotRegular);
  }
  return hashRange(f.fd.Get(), -1, f.path);
}

FileHashFollower::FileHashFollower(int fd) : fd_(fd), thread_([this] { Run(); }) {}

FileHashFollower::~FileHashFollower() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The join happens after this body: thread_ is the last member, so it is destroyed first, while
  // all that Run uses still exists.
  cv_.notify_all();
}

void FileHashFollower::Written(int64_t end) {
  {
    std::lock_guard lock(mu_);
    if (end <= written_) return;
    written_ = end;
  }
  cv_.notify_all();
}

base::Result<Digest256> FileHashFollower::Final(int64_t end) {
  {
    std::lock_guard lock(mu_);
    written_ = std::max(written_, end);
    final_ = true;
  }
  cv_.notify_all();
  // Only after the join may err_ and hasher_ be touched here without a lock.
  if (thread_.joinable()) thread_.join();
  if (err_) return *err_;
  return hasher_.Final();
}

void FileHashFollower::Run() {
  // Large reads keep the system calls per byte few; the hasher lags the
  // writer by at most what one report covers.
  base::Bytes buf(kHashChunk * 16);
  int64_t pos = 0;
  for (;;) {
    int64_t end = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || final_ || written_ > pos; });
      // final_ alone does not end the thread; it first reads up to the last mark.
      if (stop_ || (final_ && pos >= written_)) return;
      end = written_;
    }
    while (pos < end && !stop_) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - pos, buf.size()));
      const ssize_t n = ::pread(fd_, buf.data(), want, pos);
      if (n < 0 && errno == EINTR) continue;
      // End of file is an error here, unlike in hashRange, because these bytes were reported as
      // written.
      if (n <= 0) {
        err_ = n < 0 ? base::Errorf("read: %w", base::ErrnoError(errno)) : base::ErrUnexpectedEOF;
        return;
      }
      hasher_.Update(base::ByteView(buf).first(static_cast<size_t>(n)));
      pos += n;
    }
  }
}

}  // namespace quarrix::tls::cryptoutil
