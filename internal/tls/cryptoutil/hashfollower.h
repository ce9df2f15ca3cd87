// A file's SHA-256 computed behind its writer, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::cryptoutil {

// SHA-256 of a file from its start while it is still being written, on a
// thread of its own that reads behind the writer, so the hashing overlaps
// the writing instead of following it. The writer reports how far the file
// is written; Final waits for the hasher to catch up.
class FileHashFollower {
 public:
  // fd stays open until Final returns or the follower goes.
  explicit FileHashFollower(int fd);
  ~FileHashFollower();
  FileHashFollower(const FileHashFollower&) = delete;
  FileHashFollower& operator=(const FileHashFollower&) = delete;

  // The file's first end bytes are written and will not change.
  void Written(int64_t end);
  // The digest of the file's first end bytes, or the error reading them.
  base::Result<Digest256> Final(int64_t end);

 private:
  void Run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;             // guarded by mu_
  bool final_ = false;              // guarded by mu_
  std::atomic<bool> stop_{false};   // set under mu_, read without it
  std::optional<base::Error> err_;  // set by the thread before it ends
  Sha256Hasher hasher_;             // the thread's until it ends
  std::jthread thread_;             // last: it starts once the rest exists
};

}  // namespace quarrix::tls::cryptoutil
