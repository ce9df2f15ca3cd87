/*
 * Converts frame headers between the Header struct and 12 wire bytes, checking nothing, so that
 * the reader can reject a bad version or type itself.
 */
#include "internal/yamux/frame.h"

namespace quarrix::yamux {

RawHeader EncodeHeader(const Header& h) {
  RawHeader out{};
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  // Most significant byte first: the shifts run 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04.
  for (size_t i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return out;
}

Header DecodeHeader(base::ByteView raw) {
  auto u32 = [&](size_t at) {
    return (uint32_t{raw[at]} << 24) | (uint32_t{raw[at + 1]} << 16) |
           (uint32_t{raw[at + 2]} << 8) | uint32_t{raw[at + 3]};
  };
  Header h;
  h.version = raw[0];
  h.type = raw[1];
  h.flags = static_cast<uint16_t>((raw[2] << 8) | raw[3]);
  h.stream_id = u32(4);
  h.length = u32(8);
  return h;
}

}  // namespace quarrix::yamux
