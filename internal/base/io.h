// Stream interfaces: every byte stream (TCP, TLS, WebSocket, yamux, QUIC)
// is a Reader and a Writer; helpers read and write whole buffers.
#pragma once

#include <cstddef>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte unless buf is empty; at end of stream fails with
  // ErrEOF. Never returns 0 for a non-empty buf without an error.
  virtual Result<size_t> Read(MutableByteView buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some bytes; may write fewer than asked.
  virtual Result<size_t> Write(ByteView buf) = 0;
};

// Reads exactly buf.size() bytes: ErrEOF if the stream ended before the first
// byte, ErrUnexpectedEOF if it ended part way.
Status ReadFull(Reader& r, MutableByteView buf);

// Writes everything; a zero-byte write without an error is ErrShortWrite.
Status WriteAll(Writer& w, ByteView buf);

// Reads until end of stream, failing once more than limit bytes arrive.
Result<Bytes> ReadAllLimited(Reader& r, size_t limit);

// In-memory stream for tests and for framing over buffers.
class BufferReader final : public Reader {
 public:
  explicit BufferReader(ByteView data) : data_(data.begin(), data.end()) {}
  explicit BufferReader(Bytes data) : data_(std::move(data)) {}
  Result<size_t> Read(MutableByteView buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

class BufferWriter final : public Writer {
 public:
  Result<size_t> Write(ByteView buf) override;
  const Bytes& Data() const { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

}  // namespace quarrix::base
