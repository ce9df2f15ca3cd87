// Steps shared by the release package's files and tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/release/release.h"

namespace quarrix::release {

// "file exceeds size limit": what readLimited reports for a file over its
// bound, as the cause of the callers' own messages.
extern const base::Error ErrFileTooLarge;

// Reads a regular file of at most limit bytes. It never blocks on a FIFO
// and checks the type on the opened descriptor.
base::Result<base::Bytes> readLimited(std::string_view path, size_t limit);

// The body of the first PEM block of text when it has the given type and
// only white space follows it; nullopt otherwise.
std::optional<base::Bytes> decodePEMBlock(std::string_view text, std::string_view type);
std::string encodePEMBlock(std::string_view type, base::ByteView der);

// Decodes exactly one JSON object into m, refusing unknown keys; anything
// but white space after it is reported as trailing data.
base::Status decodeManifest(std::string_view trimmed, Manifest& m);

}  // namespace quarrix::release
