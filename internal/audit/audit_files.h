// File facilities of the audit log family: the regular-file and permission
// checks, the lock file, directory flushes and canonical targets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace quarrix::audit {

struct AuditFileInfo {
  int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// lstat of a family file: a regular file without group or other bits. A
// missing file reports the lstat error (base::ErrNotExist).
base::Result<AuditFileInfo> auditInfo(const std::string& path);
// The same checks on an open file.
base::Result<AuditFileInfo> auditInfoFd(int fd);
base::Status validateAuditLogPermissions(uint32_t mode);
// Sets mode 0600 on an opened family file.
base::Status prepareAuditLogFile(int fd, const std::string& path);
base::Status syncAuditDirectory(const std::string& dir);
// Replaces a small file of the family atomically, flushing its directory.
base::Status writeAuditHead(const std::string& target, base::ByteView bytes);

// The exclusive lock on P + ".lock", held from construction by lockAudit
// until destruction. The lock file also carries the append in progress, so
// the next holder can tell a line torn by a killed writer from tampering.
class AuditLock {
 public:
  struct Intent {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  explicit AuditLock(base::LockFile lock) : lock_(std::move(lock)) {}
  AuditLock(AuditLock&&) = default;

  // Written before the append and cleared as soon as the line is whole, so
  // only a writer killed inside its write leaves it behind. Failure to write
  // it only costs the recovery of that append.
  void NoteAppend(const Intent& intent);
  void ClearAppend();
  std::optional<Intent> PendingAppend() const;

 private:
  base::LockFile lock_;
};

base::Result<AuditLock> lockAudit(const std::string& path);

// The absolute path with its directory resolved through symbolic links when
// that is possible.
base::Result<std::string> canonicalAuditTarget(std::string_view path);
base::Result<std::string> absolutePath(std::string_view path);

}  // namespace quarrix::audit
