/*
 * Hands the directory sync to the base library, status unchanged.
 */
#include "internal/audit/audit_files.h"

namespace quarrix::audit {

base::Status syncAuditDirectory(const std::string& dir) { return base::SyncDir(dir); }

}  // namespace quarrix::audit
