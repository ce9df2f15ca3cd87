/*
 * Writes WebSocket frames for the server side and reads a client's frames piece by piece. Next
 * parses a header and sets how many payload bytes are due; Payload then hands them out, and
 * PayloadAll gathers them. Reads draw first on the bytes that came with the request head, then on
 * the connection.
 */
#include <algorithm>

#include "testing/network/relay_internal.h"

namespace quarrix::testing::relaydetail {

// The length takes the shortest form that holds it, high byte first: 300 bytes are written as 126,
// 0x01, 0x2C.
std::string Frame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  f.append(payload);
  return f;
}

// A control frame may carry 125 bytes, so after the two-byte code 123 are left for the reason and
// a longer one is cut.
std::string CloseFrame(uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code)};
  payload.append(reason.substr(0, 123));
  return Frame(kClose, payload);
}

base::Result<size_t> FrameReader::ReadSome(base::MutableByteView buf) {
  if (leftover_pos_ < leftover_.size()) {
    size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
    std::copy_n(leftover_.data() + leftover_pos_, n, buf.data());
    leftover_pos_ += n;
    return n;
  }
  return conn_.Read(buf);
}

base::Status FrameReader::ReadExact(base::MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) got += TRY(ReadSome(buf.subspan(got)));
  return base::Ok();
}

base::Result<FrameHeader> FrameReader::Next() {
  // Whatever is left of the previous payload is skipped.
  uint8_t skip[4096];
  while (remaining_ > 0) TRY(Payload(skip));
  uint8_t b[2];
  TRY(ReadExact(b));
  FrameHeader h;
  h.fin = b[0] & 0x80;
  h.rsv = (b[0] >> 4) & 0x7;
  h.opcode = b[0] & 0x0f;
  h.masked = b[1] & 0x80;
  h.length = b[1] & 0x7f;
  if (h.length == 126 || h.length == 127) {
    uint8_t ext[8];
    size_t n = h.length == 126 ? 2 : 8;
    TRY(ReadExact(base::MutableByteView(ext, n)));
    // The 126 or 127 was only a marker; the bytes 0x01 0x2C fold to 1 * 256 + 44 = 300.
    h.length = 0;
    for (size_t i = 0; i < n; i++) h.length = (h.length << 8) | ext[i];
  }
  if (h.masked) TRY(ReadExact(h.mask));
  cur_ = h;
  remaining_ = h.length;
  offset_ = 0;
  return h;
}

base::Result<size_t> FrameReader::Payload(base::MutableByteView buf) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  if (want == 0) return 0;
  size_t n = TRY(ReadSome(buf.first(want)));
  if (cur_.masked) {
    // offset_ carries the mask position across calls: after a piece of 5 bytes the next one starts
    // at mask[1].
    for (size_t i = 0; i < n; i++) buf[i] ^= cur_.mask[(offset_ + i) % 4];
  }
  offset_ += n;
  remaining_ -= n;
  return n;
}

base::Result<std::string> FrameReader::PayloadAll(size_t limit) {
  // Checked before the string is allocated, since the length is whatever the client claimed.
  if (remaining_ > limit) return base::Error("payload too large");
  std::string out(remaining_, '\0');
  size_t got = 0;
  while (got < out.size()) {
    got += TRY(Payload(
        base::MutableByteView(reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got)));
  }
  return out;
}

}  // namespace quarrix::testing::relaydetail
