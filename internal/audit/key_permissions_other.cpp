// Regular-file and permission checks of the log family.
#include <errno.h>
#include <sys/stat.h>

#include "internal/audit/audit_files.h"

namespace quarrix::audit {

namespace {

// auditInfo and auditInfoFd both end here, so a path and an open descriptor meet the same rules.
base::Result<AuditFileInfo> FromStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Error("audit file must be a regular file");
  TRY(validateAuditLogPermissions(st.st_mode));
  return AuditFileInfo{static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino};
}

}  // namespace

base::Status validateAuditLogPermissions(uint32_t mode) {
  // The mask holds the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused. File type bits lie above it, so a whole st_mode can be passed.
  if (mode & 077) return base::Error("audit log permissions are too broad");
  return base::Ok();
}

base::Result<AuditFileInfo> auditInfo(const std::string& path) {
  struct stat st;
  // lstat reports a symbolic link as itself, so FromStat refuses it.
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  return FromStat(st);
}

base::Result<AuditFileInfo> auditInfoFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Errorf("stat audit file: %w", base::ErrnoError(errno));
  return FromStat(st);
}

base::Status prepareAuditLogFile(int fd, const std::string& path) {
  if (::fchmod(fd, 0600) != 0) return base::PathError("chmod", path, errno);
  return base::Ok();
}

}  // namespace quarrix::audit
