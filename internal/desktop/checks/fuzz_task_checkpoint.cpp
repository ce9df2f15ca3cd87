// The saved fleet task reader on arbitrary bytes: the first byte chooses
// whether the rest is read as a whole file or first sealed under the fixed
// key, so the JSON and identity checks behind the tag are reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/desktop/checks/task_internal.h"

using quarrix::tls::cryptoutil::AES256GCM;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AES256GCM aead = *AES256GCM::New(quarrix::base::Bytes(32, 7));
  static const std::string id(32, 'a');
  if (size == 0) return 0;
  quarrix::base::ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    quarrix::base::IgnoreError(quarrix::desktop::decodeTaskCheckpoint(rest, id, aead));
    return 0;
  }
  const quarrix::base::Bytes nonce(AES256GCM::kNonceSize, 1);
  auto sealed = aead.Seal(nonce, rest, quarrix::base::AsBytes(quarrix::desktop::taskCheckpointAAD(id)));
  if (!sealed) return 0;
  quarrix::base::Bytes file = nonce;
  file.insert(file.end(), sealed->begin(), sealed->end());
  auto saved = quarrix::desktop::decodeTaskCheckpoint(file, id, aead);
  if (saved && saved->Review.ID != id) __builtin_trap();
  return 0;
}
