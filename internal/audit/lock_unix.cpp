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
  // Never through a link: one planted here must not make us create or chmod
  // another file.
  auto opened = base::LockFile::Open(lock_path);
  if (!opened) return base::Errorf("open audit lock: %w", opened.error());
  TRY(prepareAuditLogFile(opened->Fd(), lock_path));
  if (auto locked = opened->Lock(); !locked) {
    // The system's reason alone, without the path.
    const base::Error* reason = locked.error().Cause();
    return base::Errorf("lock audit log: %w", reason != nullptr ? *reason : locked.error());
  }
  return AuditLock(std::move(*opened));
}

void AuditLock::NoteAppend(const Intent& intent) {
  uint8_t buf[kIntentSize];
  std::memcpy(buf, kIntentMagic, 8);
  PutU64(buf + 8, intent.dev);
  PutU64(buf + 16, intent.ino);
  PutU64(buf + 24, intent.offset);
  PutU64(buf + 32, intent.length);
  // One small write inside one page: a killed writer leaves all of it or
  // none of it. Surviving the process is enough, so no fsync. Best effort:
  // without the note a cut-off tail is refused at open, never dropped.
  if (::pwrite(lock_.Fd(), buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return;
}

void AuditLock::ClearAppend() {
  // Best effort: a stale note names a tail that matches nothing and is ignored.
  if (::ftruncate(lock_.Fd(), 0) != 0) return;
}

std::optional<AuditLock::Intent> AuditLock::PendingAppend() const {
  uint8_t buf[kIntentSize];
  ssize_t n = ::pread(lock_.Fd(), buf, sizeof buf, 0);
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
