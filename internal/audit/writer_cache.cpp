// The process-wide cache of shared writers: one Writer per log and key, so
// that every part of the console appends through one Logger per log.
#include <map>
#include <mutex>

#include "internal/audit/audit_files.h"
#include "internal/audit/log.h"
#include "internal/audit/signing.h"
#include "internal/base/encoding.h"

namespace quarrix::audit {

base::Result<std::unique_ptr<Logger>> newStoreLogger(std::string_view path, keystore::Store* store,
                                                     std::string_view ref);

class WriterCache {
 public:
  static std::shared_ptr<Writer> sharedStoreWriter(std::unique_ptr<Logger> logger) {
    auto abs = absolutePath(logger->path_);
    if (!abs) return std::make_shared<Writer>(std::shared_ptr<Logger>(std::move(logger)));
    logger->path_ = *abs;
    std::string key = *abs;
    key.push_back('\0');
    key += base::HexEncode(logger->key_->Public());

    // Never held together with a Logger's mutex.
    static std::mutex mu;
    static auto* writers = new std::map<std::string, std::shared_ptr<Writer>>();
    std::lock_guard<std::mutex> g(mu);
    if (auto it = writers->find(key); it != writers->end()) return it->second;
    // Writers hold no open file, so dropping them all closes nothing; a
    // caller that still holds one keeps using it.
    if (writers->size() >= kMaxCachedWriters) writers->clear();
    auto writer = std::make_shared<Writer>(std::shared_ptr<Logger>(std::move(logger)));
    writers->emplace(std::move(key), writer);
    return writer;
  }
};

base::Result<std::shared_ptr<Writer>> OpenWriterWithStore(std::string_view path,
                                                          keystore::Store* store,
                                                          std::string_view ref) {
  auto logger = TRY(newStoreLogger(path, store, ref));
  return WriterCache::sharedStoreWriter(std::move(logger));
}

}  // namespace quarrix::audit
