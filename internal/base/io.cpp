/*
 * Turns partial reads and writes into whole-buffer operations by looping, and backs each stream
 * direction with a byte vector.
 */
#include "internal/base/io.h"

#include <algorithm>
#include <cstring>

namespace quarrix::base {

Status ReadFull(Reader& r, MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // Errors other than end of stream are returned unchanged, without saying how many bytes had
      // already arrived.
      if (Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

Status WriteAll(Writer& w, ByteView buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = w.Write(buf.subspan(done));
    if (!n) return n.error();
    // Without this check, a writer that keeps accepting nothing would loop forever.
    if (*n == 0) return ErrShortWrite;
    done += *n;
  }
  return Ok();
}

Result<Bytes> ReadAllLimited(Reader& r, size_t limit) {
  Bytes out;
  uint8_t chunk[16384];
  for (;;) {
    auto n = r.Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    // Checked before appending, so out stays within limit, and input of exactly limit bytes
    // succeeds.
    if (out.size() + *n > limit) return Errorf("input exceeds %d bytes", limit);
    out.insert(out.end(), chunk, chunk + *n);
  }
}

Result<size_t> BufferReader::Read(MutableByteView buf) {
  // Tested before the end check, so an empty buf yields 0 even at the end.
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF;
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> BufferWriter::Write(ByteView buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  return buf.size();
}

}  // namespace quarrix::base
