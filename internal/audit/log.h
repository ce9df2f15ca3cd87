// The signed, hash-chained audit log: one JSON entry per line, chained by
// SHA-256 and signed with the log's Ed25519 key, rotated into numbered
// segments. Every operation verifies the whole chain on disk under an
// exclusive file lock first, so all writers of one log, in this process or
// others, extend one gap-free chain.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/types.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/keystore/store.h"

namespace quarrix::audit {

inline constexpr int64_t kMaxFileSize = 16 << 20;  // live log and each segment
inline constexpr size_t kMaxLineSize = 16384;      // line feed included
inline constexpr size_t kMaxFieldSize = 128;
inline constexpr size_t kMaxCachedWriters = 64;
inline constexpr size_t kMaxCachedPrefixes = 256;

// Whether text can stand in a text field of an Event: at most kMaxFieldSize
// bytes of valid UTF-8 without a line break.
bool ValidField(std::string_view text);

class SigningKey;
struct Entry;
class AuditLock;
struct AuditFileInfo;

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Validates, chains, signs and appends one entry.
  base::Status Record(const Event& event);
  // Verifies the chain as Record would, without appending.
  base::Status Prepare();

  // The last count entries of the chain (1 to 1000), oldest first.
  base::Result<std::vector<audit::Record>> Entries(int count);
  // One page of matching entries, newest first.
  base::Result<Page> Query(const audit::Query& query);
  // Writes every entry of the chain into one JSON Lines file at destination.
  base::Status Export(std::string_view destination);

  // Tests only: the size past which the live log rotates (kMaxFileSize).
  // The size limits of files that are read stay at kMaxFileSize.
  void SetRotationSizeForTesting(int64_t size) { rotation_size_ = size; }

 private:
  friend base::Result<std::unique_ptr<Logger>> newStoreLogger(std::string_view, keystore::Store*,
                                                              std::string_view);
  friend base::Result<std::unique_ptr<Logger>> OpenWithStore(std::string_view, keystore::Store*,
                                                             std::string_view, base::NowFunc);
  friend class WriterCache;

  // What a walk verified of one file, from its start.
  struct VerifiedPrefix {
    int64_t size = 0;
    std::array<uint8_t, 32> digest{};
    uint64_t start_sequence = 0;
    uint64_t end_sequence = 0;
    std::array<uint8_t, 32> start_previous{};
    std::array<uint8_t, 32> end_previous{};
  };
  struct RotationHead;
  using Visitor = std::function<base::Status(const Entry&)>;

  Logger() = default;

  // Points lock_ at the held file lock for the length of a call.
  struct LockScope {
    LockScope(Logger* owner, AuditLock* lock) : logger(owner) { logger->lock_ = lock; }
    ~LockScope() { logger->lock_ = nullptr; }
    Logger* logger;
  };

  base::Status initialize();
  base::Status appendLine(std::string_view json);
  // Checks one decoded entry against its place in the chain; hash receives
  // the recomputed entry hash.
  base::Status verifyEntry(const Entry& e, uint64_t sequence,
                           const std::array<uint8_t, 32>& previous,
                           std::array<uint8_t, 32>* hash = nullptr) const;

  // rotation.cpp
  base::Status loadExisting() { return walkExisting(nullptr); }
  base::Status walkExisting(const Visitor& visit);
  base::Status scanFile(const std::string& path, bool missing_allowed, bool live,
                        uint64_t& sequence, std::array<uint8_t, 32>& previous,
                        const Visitor& visit);
  base::Status scanOpened(const std::string& path, const AuditFileInfo& info, bool live,
                          uint64_t& sequence, std::array<uint8_t, 32>& previous,
                          const Visitor& visit);
  std::optional<int64_t> tornAppendEnd(int fd, const AuditFileInfo& info) const;
  base::Status dropTornAppend(const std::string& path, const AuditFileInfo& info, int64_t size);
  base::Status rotateIfNeeded(size_t line_length);
  base::Result<RotationHead> readHead();
  base::Status checkArchiveNames(const RotationHead& head);
  std::string archivePath(uint64_t n) const;
  std::string headPath() const { return path_ + ".rotation.json"; }

  // prefix.cpp, prefix_checkpoint.cpp
  const VerifiedPrefix* cachedPrefix(const std::string& path, uint64_t start,
                                     const std::array<uint8_t, 32>& previous) const;
  void rememberPrefix(const std::string& path, const VerifiedPrefix& prefix);
  void movePrefix(const std::string& from, const std::string& to);
  void restorePrefixCheckpoint();
  void persistPrefixCheckpoint();
  std::string prefixCheckpointPath() const { return path_ + ".verified.json"; }

  // query.cpp
  base::Result<bool> reservedExport(const std::string& canonical_destination) const;

  std::mutex mu_;
  std::string path_;
  base::NowFunc now_ = base::SystemNow();  // stamps each entry
  std::unique_ptr<SigningKey> key_;
  std::string public_b64_;
  uint64_t sequence_ = 0;
  std::array<uint8_t, 32> previous_{};
  uint64_t segments_ = 0;
  std::map<std::string, VerifiedPrefix> verified_prefixes_;
  bool prefix_checkpoint_loaded_ = false;
  int64_t rotation_size_ = kMaxFileSize;
  // The file lock while a call holds it; a torn append is recovered with it.
  AuditLock* lock_ = nullptr;
};

// The handle that the process shares per log and key.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  base::Status Record(const Event& event) { return logger_->Record(event); }
  base::Status Prepare() { return logger_->Prepare(); }
  // Tests only.
  Logger& LoggerForTesting() { return *logger_; }

 private:
  std::shared_ptr<Logger> logger_;
};

// Opens a log for reading: loads or makes the key, then verifies the chain
// once. The Logger belongs to the caller; now stamps its entries (the
// system clock when empty).
base::Result<std::unique_ptr<Logger>> OpenWithStore(std::string_view path, keystore::Store* store,
                                                    std::string_view ref,
                                                    base::NowFunc now = base::SystemNow());

// The process-wide shared Writer for the log at path and its key. The chain
// is not walked here.
base::Result<std::shared_ptr<Writer>> OpenWriterWithStore(std::string_view path,
                                                          keystore::Store* store,
                                                          std::string_view ref);

}  // namespace quarrix::audit
