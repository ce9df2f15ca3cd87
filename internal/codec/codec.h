// Canonical CBOR (RFC 8949) for every record the system hashes, signs or
// frames, and the strict JSON shape check for outside JSON.
#pragma once

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::codec {

inline constexpr size_t kMaxDocumentSize = 65536;

// Strict decoding bounds; Unmarshal uses the defaults. Callers that need
// longer lists (directory listings) pass their own.
struct DecodeLimits {
  size_t max_depth = 16;
  size_t max_array = 64;
  size_t max_map = 64;
};

// One well-formed CBOR data item kept as its bytes (checked by the strict
// decoder; written unchanged by the encoder).
struct RawCBOR {
  base::Bytes data;
  bool operator==(const RawCBOR&) const = default;
};

template <class T>
base::Result<base::Bytes> Marshal(const T& value);
template <class T>
base::Status Unmarshal(base::ByteView data, T& out);
template <class T>
base::Status UnmarshalWithLimits(base::ByteView data, T& out, const DecodeLimits& limits);

// Strict JSON shape check (UTF-8, one value, depth 16, 128 members per
// object, no member names equal under case folding).
base::Status ValidateJSON(base::ByteView data);

}  // namespace quarrix::codec

#include "internal/codec/cbor_impl.h"  // template definitions
