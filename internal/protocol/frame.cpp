#include "internal/protocol/frame.h"

#include <cstdint>

namespace quarrix::protocol {
namespace {

// The stream may take fewer bytes than offered; a frame goes out whole or fails.
base::Status writeFull(base::Writer& w, base::ByteView data) { return base::WriteAll(w, data); }

}  // namespace

namespace detail {

base::Status WriteFrame(base::Writer& w, base::ByteView payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const uint8_t header[kFrameHeaderSize] = {static_cast<uint8_t>(n >> 24),
                                            static_cast<uint8_t>(n >> 16),
                                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto st = writeFull(w, header); !st) {
    return base::Errorf("write frame header: %w", st.error());
  }
  if (auto st = writeFull(w, payload); !st) {
    return base::Errorf("write frame payload: %w", st.error());
  }
  return {};
}

}  // namespace detail

base::Result<base::Bytes> ReadPayload(base::Reader& r) {
  uint8_t header[kFrameHeaderSize];
  if (auto st = base::ReadFull(r, header); !st) {
    return base::Errorf("read frame header: %w", st.error());
  }
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0 || n > codec::kMaxDocumentSize) {
    return base::Errorf("invalid protocol frame size %d", n);
  }
  base::Bytes payload(n);
  if (auto st = base::ReadFull(r, payload); !st) {
    // A header promised a payload, so even a stream that ends right after it
    // ended inside the frame; a clean end-of-stream would hide the truncation.
    if (base::Is(st.error(), base::ErrEOF) && !base::Is(st.error(), base::ErrUnexpectedEOF)) {
      return base::Errorf("read frame payload: %w", base::ErrUnexpectedEOF);
    }
    return base::Errorf("read frame payload: %w", st.error());
  }
  return payload;
}

}  // namespace quarrix::protocol
