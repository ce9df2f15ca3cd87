// Private keys derived from secrets, kept across loads of the same secret:
// a process that reads its secret for every session derives the keys once.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/error.h"
#include "internal/identity/types.h"

namespace quarrix::identity {

struct CheckedSecrets;

class KeyCache {
 public:
  static constexpr size_t kMaxEntries = 8;

  KeyCache() = default;
  ~KeyCache() { Clear(); }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Secrets::Validate, with the keys derived before for secrets of the same
  // bytes (found by a digest of them) and keeping the keys derived now.
  base::Status Validate(const Secrets& secrets);
  // Drops every key; the key objects free and cleanse their material once
  // no session holds them.
  void Clear();

 private:
  std::mutex mu_;
  // Newest last; at most kMaxEntries.
  std::deque<std::pair<Digest, std::shared_ptr<const CheckedSecrets>>> keys_;
};

}  // namespace quarrix::identity
