// Controller backups: the console's identity, pairings, device connections
// and their relay credentials sealed under the owner's password, to be
// restored into a recovery folder and activated on a console that has no
// identity of its own.
//
// Page rows: ExportControllerBackup, InspectControllerBackup,
// RestoreControllerBackup, ActivateRestoredController. No lock of its own:
// the configuration is read and saved through the core.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/desktop/core.h"

namespace quarrix::desktop {

// What export, inspection and restore tell the page of a backup.
struct ControllerBackupInfo {
  std::string Subject;
  std::string Instance;
  std::string CreatedAt;
  int64_t Devices = 0;
  std::string ConfigPath;  // restore only
  // Verification results never travel in a backup.
  bool RequiresFreshVerification = true;

  static constexpr auto Fields() {
    using base::J;
    using I = ControllerBackupInfo;
    return base::FieldList(J("subject", &I::Subject), J("instance", &I::Instance),
                           J("created_at", &I::CreatedAt), J("devices", &I::Devices),
                           J("config_path", &I::ConfigPath, base::kJSONOmitEmpty),
                           J("requires_fresh_verification", &I::RequiresFreshVerification));
  }
  bool operator==(const ControllerBackupInfo&) const = default;
};

struct controllerBackup;

class Backup {
 public:
  explicit Backup(Core& c) : core(c) {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Writes a new backup file at path; an existing file is never replaced.
  base::Result<ControllerBackupInfo> ExportControllerBackup(std::string path, std::string password);
  // Opens a backup and describes it; writes nothing.
  base::Result<ControllerBackupInfo> InspectControllerBackup(std::string path, std::string password);
  // Unpacks a backup into the new folder dir; the console's own files are
  // not touched, and a failure leaves no folder behind.
  base::Result<ControllerBackupInfo> RestoreControllerBackup(std::string path, std::string password,
                                                             std::string dir);
  // Switches a console without identity and connections to a restored
  // configuration, its identity secret moved into the platform store.
  base::Status ActivateRestoredController(std::string config_path);

  // The backup of the running console, gathered from its files.
  base::Result<controllerBackup> makeControllerBackup();
  // Restore's steps after the backup was opened.
  base::Result<ControllerBackupInfo> unpackControllerBackup(const controllerBackup& backup,
                                                            const std::string& dir);

 private:
  Core& core;
};

}  // namespace quarrix::desktop
