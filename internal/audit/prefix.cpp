// The cache of verified file prefixes: a file whose start was verified
// before is only hashed and compared again.
#include "internal/audit/log.h"

namespace quarrix::audit {

void Logger::rememberPrefix(const std::string& path, const VerifiedPrefix& prefix) {
  if (verified_prefixes_.size() >= kMaxCachedPrefixes && !verified_prefixes_.contains(path)) {
    verified_prefixes_.clear();
  }
  verified_prefixes_[path] = prefix;
}

// A rename keeps the bytes, so what was verified of the live log holds for
// the segment it became; without this the next walk would decode and check
// every signature of a full segment again.
void Logger::movePrefix(const std::string& from, const std::string& to) {
  auto it = verified_prefixes_.find(from);
  if (it == verified_prefixes_.end()) return;
  const VerifiedPrefix prefix = it->second;
  verified_prefixes_.erase(it);
  rememberPrefix(to, prefix);
}

}  // namespace quarrix::audit
