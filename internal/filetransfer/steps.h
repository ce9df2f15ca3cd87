// Steps the package's own files and tests share.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/filetransfer.h"

namespace quarrix::filetransfer {

// The strict decoding of a listing's result: 4,096 entries instead of 64.
inline constexpr codec::DecodeLimits kDirectoryLimits{.max_array = kMaxEntries};

// Both exactly 32 bytes and equal.
bool equalHash(base::ByteView a, base::ByteView b);
// SHA-256 of the open file from its start, over at most 100 MiB + 1 bytes.
base::Result<base::Bytes> hashFile(int fd);
// list, stat, mkdir, remove and rename: one request, one result.
base::Result<Result> metadataOperation(base::Conn& stream, std::string_view operation,
                                       std::string_view request_id, std::string_view path,
                                       std::string_view destination, bool overwrite,
                                       bool include_hash);
// The checked entries of a listing's result, in the order received.
base::Result<std::vector<Entry>> directoryEntries(Result res);

}  // namespace quarrix::filetransfer
