// A move-only byte buffer for secrets that wipes its memory whenever it lets
// go of it, so no caller has to remember to cleanse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"

namespace quarrix::base {

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(size_t n);
  // A copy of b.
  explicit SecretBytes(ByteView b);
  // Takes b's storage without copying it, and wipes it from then on.
  static SecretBytes Adopt(Bytes&& b);

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : buf_(std::move(o.buf_)) { o.buf_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  uint8_t& operator[](size_t i) { return buf_[i]; }
  uint8_t operator[](size_t i) const { return buf_[i]; }
  const uint8_t* begin() const { return buf_.data(); }
  const uint8_t* end() const { return buf_.data() + buf_.size(); }

  ByteView View() const { return buf_; }
  MutableByteView MutableView() { return buf_; }
  operator ByteView() const { return buf_; }

  // Shrinks to n bytes, wiping the bytes cut off. Growing moves the content
  // to new storage and wipes the old.
  void Resize(size_t n);
  // Wipes and empties the buffer, releasing its storage.
  void Wipe();

  // Compares in constant time for equal lengths.
  friend bool operator==(const SecretBytes& a, ByteView b) { return ConstantTimeEqual(a, b); }

 private:
  Bytes buf_;
};

}  // namespace quarrix::base
