// UTF-8 helpers for the JSON layer, with the decoding rules of the JSON
// reader and writer: an invalid or truncated sequence reads as U+FFFD of
// width one, so every byte of bad input is accounted for exactly once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrix::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes used; 1 for an invalid sequence (rune is U+FFFD)
  bool valid;
};

// Decodes the sequence at s[i] (i < s.size()). Surrogates, overlong forms and
// values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s, size_t i);

// Appends r as UTF-8; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

}  // namespace quarrix::base
