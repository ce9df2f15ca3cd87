// Byte buffers and views used across the project.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrix::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Overwrites memory that held secrets; not optimised away.
void Cleanse(void* p, size_t n);
inline void Cleanse(Bytes& b) { Cleanse(b.data(), b.size()); }

// Constant-time comparison of equal-length views; false on length mismatch.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace quarrix::base
