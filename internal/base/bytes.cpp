/*
 * Wipes memory that held secrets and compares byte views without the position of a difference
 * affecting the loop's length.
 */
#include "internal/base/bytes.h"

#include <cstring>

namespace quarrix::base {

void Cleanse(void* p, size_t n) {
  if (n == 0) return;
  explicit_bzero(p, n);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace quarrix::base
