/*
 * Moves one message's raw bytes between disk and memory, leaving encoding and decoding to the
 * callers.
 */
#include "internal/pairing/files.h"

#include "internal/base/files.h"

namespace quarrix::pairing {

base::Result<base::Bytes> ReadMessageBytes(std::string_view path) {
  return base::ReadFileLimited(
      path, {.limit = codec::kMaxDocumentSize, .allow_symlink = true, .require_private = false});
}

base::Status WriteMessageBytes(std::string_view path, base::ByteView data) {
  // Comes first because the write needs its directory to exist.
  TRY(base::MkdirAllPrivate(base::DirName(path)));
  return base::WriteFileAtomic(path, data, {.mode = 0600, .temp_prefix = ".pairing-"});
}

}  // namespace quarrix::pairing
