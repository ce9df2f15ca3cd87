#include "internal/keystore/store.h"

#include <string>

namespace quarrix::keystore {

constinit const base::Error ErrSecretNotFound{base::Sentinel{}, "secret not found"};

namespace {

bool AllowedRefChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t RuneLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80             ? 1
             : (c & 0xe0) == 0xc0 ? 2
             : (c & 0xf0) == 0xe0 ? 3
             : (c & 0xf8) == 0xf0 ? 4
                                  : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t r = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// A character in single quotes, the way the system prints one rune: escapes
// for control characters, a character outside ASCII whole, and an invalid
// byte as the replacement character.
std::string QuoteRune(std::string_view rune) {
  if (rune == "\"") return "'\"'";
  if (rune == "'") return "'\\''";
  std::string q = base::Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

base::Status ValidateRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxRefLength) {
    return base::Error("invalid secret reference length");
  }
  for (size_t i = 0; i < ref.size();) {
    if (AllowedRefChar(static_cast<unsigned char>(ref[i]))) {
      i++;
      continue;
    }
    size_t n = RuneLength(ref, i);
    std::string_view rune = n == 0 ? std::string_view("\xEF\xBF\xBD") : ref.substr(i, n);
    return base::Errorf("invalid character %s in secret reference", QuoteRune(rune));
  }
  return base::Ok();
}

}  // namespace quarrix::keystore
