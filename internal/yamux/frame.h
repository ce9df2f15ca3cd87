// The multiplexer's wire framing: a 12-byte big-endian header (version,
// type, flags, stream id, length), followed by `length` payload bytes for
// data frames only. Window updates carry a window delta in `length`, pings
// an opaque value echoed back, go-aways an error code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"

namespace quarrix::yamux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this much credit in both directions.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct Header {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;  // raw, so unknown types survive decoding
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

using RawHeader = std::array<uint8_t, kHeaderSize>;

RawHeader EncodeHeader(const Header& h);
inline RawHeader EncodeHeader(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  return EncodeHeader(
      Header{kProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length});
}
// `raw` must hold at least kHeaderSize bytes.
Header DecodeHeader(base::ByteView raw);

}  // namespace quarrix::yamux
