// Length-prefixed frames: a 4-byte big-endian length, then one canonical CBOR
// document of 1 to 65,536 bytes. Every stream protocol speaks this framing.
#pragma once

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/codec/codec.h"

namespace quarrix::protocol {

inline constexpr size_t kFrameHeaderSize = 4;

// Reads one frame and returns its payload undecoded, for callers that decode
// with limits of their own. The length is checked before anything is allocated.
base::Result<base::Bytes> ReadPayload(base::Reader& r);

namespace detail {
// Writes header and payload as two writes; payload comes from Marshal.
base::Status WriteFrame(base::Writer& w, base::ByteView payload);
}  // namespace detail

// Encodes record with Marshal and writes it as one frame; an encoding error is
// returned unchanged and nothing is written.
template <class T>
base::Status Write(base::Writer& w, const T& record) {
  auto payload = codec::Marshal(record);
  if (!payload) return payload.error();
  return detail::WriteFrame(w, *payload);
}

// Reads one frame and decodes it strictly into out.
template <class T>
base::Status Read(base::Reader& r, T& out) {
  const base::Bytes payload = TRY(ReadPayload(r));
  return codec::Unmarshal(payload, out);
}

}  // namespace quarrix::protocol
