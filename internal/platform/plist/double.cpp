/*
 * Puts a table of prepared answers in front of the real reader. The extractor looks a pair up in
 * the table first and calls ExtractString for pairs without an entry; table and call count share
 * one mutex.
 */
#include "internal/platform/plist/double.h"

namespace quarrix::platform::plist {

void ScriptedExtractor::Answer(const std::string& path, const std::string& key, std::string value,
                               bool fail) {
  std::lock_guard lock(mu_);
  answers_[{path, key}] = {std::move(value), fail};
}

int ScriptedExtractor::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Extractor ScriptedExtractor::AsExtractor() {
  // The callable keeps a pointer to this object, which must therefore outlive it.
  return [this](const std::string& path, const std::string& key) -> base::Result<std::string> {
    {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so real reads count as well as scripted ones.
      calls_++;
      if (auto it = answers_.find({path, key}); it != answers_.end()) {
        if (it->second.second) return base::Error(it->second.first);
        return it->second.first;
      }
    }
    // Reached with the mutex released, so a slow real read does not block other callers.
    return ExtractString(path, key);
  };
}

}  // namespace quarrix::platform::plist
