// The backup payload decoder behind a fixed key: the input is the payload,
// sealed here so every input reaches the strict decoder and the identity
// checks after it.
#include <cstddef>
#include <cstdint>

#include "internal/desktop/backup/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  if (size > 1 << 16) return 0;
  static const auto aead = tls::cryptoutil::AES256GCM::New(base::Bytes(32, 7));
  base::Bytes file(desktop::kBackupMagic.begin(), desktop::kBackupMagic.end());
  file.resize(desktop::kBackupHeaderSize, 1);
  file.insert(file.end(), data, data + size);
  file.resize(file.size() + tls::cryptoutil::AES256GCM::kTagSize);
  base::MutableByteView all(file);
  if (!aead->SealInPlace(all.subspan(desktop::kBackupHeaderSize - 12, 12),
                         all.subspan(desktop::kBackupHeaderSize, size),
                         all.first(desktop::kBackupHeaderSize), all.last(16))) {
    __builtin_trap();
  }
  auto opened = desktop::openSealedBackup(*aead, file);
  if (opened && opened->Version != 1) __builtin_trap();
  return 0;
}
