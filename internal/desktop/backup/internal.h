// The controller backup file: its record, the sealed format and the readers
// and writers the page operations share; the tests and the fuzz target
// reach the steps below the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/desktop/backup/backup.h"
#include "internal/desktop/config.h"
#include "internal/state/types.h"
#include "internal/tls/cryptoutil/aesgcm.h"

namespace quarrix::desktop {

// File layout: the magic line, the scrypt salt, the GCM nonce, then the
// sealed payload with its tag; the first 65 bytes are the associated data.
inline constexpr std::string_view kBackupMagic = "SORVANE-OPS-BACKUP-1\n";
inline constexpr size_t kBackupSaltSize = 32;
inline constexpr size_t kBackupHeaderSize = 65;
inline constexpr size_t kBackupMinFile = kBackupHeaderSize + 16;
inline constexpr size_t kBackupMaxFile = 8388608;
inline constexpr size_t kBackupMaxPayload = kBackupMaxFile - 128;
inline constexpr size_t kBackupMaxDevices = 256;
inline constexpr size_t kBackupMaxCA = 65536;

// The backup's content. Move-only: it wipes the identity secret and the
// relay credentials when it goes.
struct controllerBackup {
  int64_t Version = 0;
  std::string CreatedAt;
  state::Data State;
  base::Bytes Secret;  // the identity's private half as the secret store holds it
  DesktopConfig Config;  // the portable part only
  std::map<std::string, base::Bytes> Tokens;  // by device instance
  std::map<std::string, base::Bytes> CAs;     // by device instance

  controllerBackup() = default;
  controllerBackup(controllerBackup&&) noexcept = default;
  controllerBackup& operator=(controllerBackup&&) noexcept = default;
  controllerBackup(const controllerBackup&) = delete;
  controllerBackup& operator=(const controllerBackup&) = delete;
  ~controllerBackup() { Wipe(); }
  void Wipe();

  static constexpr auto Fields() {
    using base::J;
    using B = controllerBackup;
    return base::FieldList(J("version", &B::Version), J("created_at", &B::CreatedAt),
                           J("state", &B::State), J("secret", &B::Secret),
                           J("config", &B::Config), J("tokens", &B::Tokens), J("cas", &B::CAs));
  }
};

// At least 12 characters (an invalid UTF-8 byte counts as one) and at most
// 1,024 bytes, used as given.
base::Status checkBackupPassword(std::string_view password);
// The cipher of a password and salt; refuses a password outside the rule.
base::Result<tls::cryptoutil::AES256GCM> backupAEAD(std::string_view password, base::ByteView salt);
base::Result<base::Bytes> sealControllerBackup(std::string_view password,
                                               const controllerBackup& backup);
base::Result<controllerBackup> openControllerBackup(base::ByteView file, std::string_view password);
// The steps of opening after the key: authentication, then the payload.
base::Result<controllerBackup> openSealedBackup(const tls::cryptoutil::AES256GCM& aead,
                                                base::ByteView file);
// The decrypted payload, decoded strictly at every level and checked.
base::Result<controllerBackup> decodeBackupPayload(base::ByteView plaintext);
base::Result<controllerBackup> readControllerBackup(std::string_view path,
                                                   std::string_view password);
base::Result<base::Bytes> readBoundedBackupCA(std::string_view path);

ControllerBackupInfo controllerBackupSummary(const controllerBackup& backup);

}  // namespace quarrix::desktop
