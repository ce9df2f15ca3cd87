#include "internal/desktopupdate/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/sys/sys.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktopupdate {

namespace {

// Hashes and writes the kit's buffers, in order, on a thread of its own, and
// flushes them to disk as it goes: a flush costs about the same per byte
// whenever it comes, and here it runs beside the network reads instead of
// after them.
class Store {
 public:
  explicit Store(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Store() { Join(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // An empty buffer to fill; waits while every buffer is queued.
  std::vector<uint8_t> Take() {
    std::unique_lock l(mu_);
    room_.wait(l, [&] { return made_ < kBuffers || !spare_.empty(); });
    if (spare_.empty()) {
      made_++;
      return std::vector<uint8_t>(kDownloadChunk);
    }
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Queues buf's first n bytes; dropped once a write has failed.
  void Give(std::vector<uint8_t> buf, size_t n) {
    std::lock_guard l(mu_);
    if (failure_) {
      spare_.push_back(std::move(buf));
    } else {
      queue_.emplace_back(std::move(buf), n);
    }
    work_.notify_one();
    room_.notify_one();
  }

  bool Failed() {
    std::lock_guard l(mu_);
    return failure_.has_value();
  }

  // Waits for everything queued; the digest of what was written.
  base::Result<tls::cryptoutil::Digest256> Finish() {
    Join();
    if (failure_) return *failure_;
    return hash_.Final();
  }

 private:
  static constexpr size_t kBuffers = 8;
  static constexpr int64_t kFlushStep = int64_t{16} << 20;

  void Join() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    int64_t stored = 0, flushed = 0;
    for (;;) {
      std::pair<std::vector<uint8_t>, size_t> next;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      const base::ByteView chunk(next.first.data(), next.second);
      base::Status written = base::WriteFd(fd_, chunk);
      if (written) {
        hash_.Update(chunk);
        (void)base::sys::StartWriteback(fd_, stored, static_cast<int64_t>(chunk.size()));
        stored += static_cast<int64_t>(chunk.size());
        if (stored - flushed >= kFlushStep) {
          if (::fdatasync(fd_) != 0) written = base::Errorf("sync: %w", base::ErrnoError(errno));
          flushed = stored;
        }
      }
      std::lock_guard l(mu_);
      spare_.push_back(std::move(next.first));
      room_.notify_one();
      if (!written) {
        failure_ = written.error();
        for (auto& q : queue_) spare_.push_back(std::move(q.first));
        queue_.clear();
        return;
      }
    }
  }

  const int fd_;
  tls::cryptoutil::Sha256Hasher hash_;  // the store thread's until Finish
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::pair<std::vector<uint8_t>, size_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t made_ = 0;
  std::optional<base::Error> failure_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

base::Status Download(const base::Context& ctx, const std::string& job,
                      const ProgressFunc& progress, const Channel& channel,
                      const HTTPClient& client) {
  TRY(AllowedURL(channel.KitURL));
  std::unique_ptr<Response> resp = TRY(Get(ctx, client, channel.KitURL));
  if (resp->Status() != 200) return base::Errorf("update download HTTP %d", resp->Status());
  if (auto length = resp->ContentLength(); length && *length > 0 && *length != channel.KitSize) {
    return base::Error("update length mismatch");
  }

  const std::string part = base::JoinPath(job, kKitPartFile);
  base::UniqueFd fd(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::PathError("open", part, errno);

  std::optional<base::Error> failure;
  // Reads land in a buffer until it is full; a full buffer goes to the
  // store thread, which hashes and writes it and starts it going to disk, so
  // the network, the hash and the disk work side by side and the final fsync
  // waits only for the tail. Progress is told after every read.
  Store store(fd.Get());
  std::vector<uint8_t> buf = store.Take();
  size_t held = 0;
  int64_t total = 0;
  for (;;) {
    auto n = resp->Read(base::MutableByteView(buf.data() + held, buf.size() - held));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // The read that goes past the signed size is never stored.
    if (total > channel.KitSize) {
      failure = base::Error("update exceeds signed size");
      break;
    }
    held += *n;
    if (held == buf.size()) {
      store.Give(std::move(buf), held);
      buf = store.Take();
      held = 0;
      if (store.Failed()) break;
    }
    if (progress) progress(total, channel.KitSize);
  }
  if (!failure && held > 0) store.Give(std::move(buf), held);
  auto digest = store.Finish();
  if (!digest && !failure) failure = digest.error();
  if (::fsync(fd.Get()) != 0 && !failure) failure = base::PathError("sync", part, errno);
  if (::close(fd.Release()) != 0 && !failure) failure = base::PathError("close", part, errno);
  if (failure) return *failure;

  if (total != channel.KitSize || base::HexEncode(*digest) != channel.KitSHA256) {
    return base::Error("update artifact authentication failed");
  }
  const std::string kit = base::JoinPath(job, kKitFile);
  if (::rename(part.c_str(), kit.c_str()) != 0) return base::PathError("rename", part, errno);
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
