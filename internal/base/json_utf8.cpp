/*
 * Converts between UTF-8 bytes and code points. DecodeRune alone decides what is valid, and
 * ValidUTF8 advances by the size it returns, which is at least 1, so the walk always progresses.
 * AppendRune is the reverse direction.
 */
#include "internal/base/json_utf8.h"

namespace quarrix::base {

DecodedRune DecodeRune(std::string_view s, size_t i) {
  constexpr DecodedRune kBad{kReplacementChar, 1, false};
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  if (c < 0x80) return {c, 1, true};
  size_t n;
  char32_t r;
  // The second byte's range carries the overlong, surrogate and maximum checks.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    // E0 9F BF would be 0x7FF, which fits in two bytes; ED A0 80 would be the surrogate 0xD800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must precede at(1), which would otherwise read beyond a truncated sequence.
  if (s.size() - i < n) return kBad;
  if (at(1) < lo || at(1) > hi) return kBad;
  // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
  r = (r << 6) | (at(1) & 0x3F);
  for (size_t k = 2; k < n; k++) {
    if ((at(k) & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (at(k) & 0x3F);
  }
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the width is chosen, so U+FFFD takes the three-byte branch as EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

}  // namespace quarrix::base
