// The file lock: a BSD advisory lock on P + ".lock". It belongs to the open
// file, so two Loggers of one process exclude each other as two processes do.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "internal/audit/audit_files.h"

namespace quarrix::audit {

namespace {

constexpr char kIntentMagic[8] = {'a', 'p', 'p', 'e', 'n', 'd', 'v', '1'};
constexpr size_t kIntentSize = 8 + 4 * 8;

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

base::Result<AuditLock> lockAudit(const std::string& path) {
  const std::string lock_path = path + ".lock";
  // O_NOFOLLOW: a link planted here must not make us create or chmod
  // another file.
  base::UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.Valid()) {
    return base::Errorf("open audit lock: %w", base::PathError("open", lock_path, errno));
  }
  TRY(prepareAuditLogFile(fd.Get(), lock_path));
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Errorf("lock audit log: %w", base::ErrnoError(errno));
  }
  return AuditLock(std::move(fd));
}

AuditLock::~AuditLock() {
  if (fd_.Valid()) ::flock(fd_.Get(), LOCK_UN);
}

void AuditLock::NoteAppend(const Intent& intent) {
  uint8_t buf[kIntentSize];
  std::memcpy(buf, kIntentMagic, 8);
  PutU64(buf + 8, intent.dev);
  PutU64(buf + 16, intent.ino);
  PutU64(buf + 24, intent.offset);
  PutU64(buf + 32, intent.length);
  // One small write inside one page: a killed writer leaves all of it or
  // none of it. Surviving the process is enough, so no fsync.
  (void)::pwrite(fd_.Get(), buf, sizeof buf, 0);
}

void AuditLock::ClearAppend() { (void)::ftruncate(fd_.Get(), 0); }

std::optional<AuditLock::Intent> AuditLock::PendingAppend() const {
  uint8_t buf[kIntentSize];
  ssize_t n = ::pread(fd_.Get(), buf, sizeof buf, 0);
  if (n != static_cast<ssize_t>(sizeof buf) || std::memcmp(buf, kIntentMagic, 8) != 0) {
    return std::nullopt;
  }
  return Intent{GetU64(buf + 8), GetU64(buf + 16), GetU64(buf + 24), GetU64(buf + 32)};
}

base::Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Errorf("getwd: %w", base::ErrnoError(errno));
  }
  return base::JoinPath(buf, path);
}

base::Result<std::string> canonicalAuditTarget(std::string_view path) {
  std::string abs = TRY(absolutePath(path));
  std::string dir = base::DirName(abs);
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return abs;
  std::string out = base::JoinPath(resolved, base::BaseName(abs));
  ::free(resolved);
  return out;
}

}  // namespace quarrix::audit
