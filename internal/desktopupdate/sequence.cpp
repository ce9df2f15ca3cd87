/*
 * Turns the build's sequence text into a number, falling back to the minimum when the text is not
 * wholly a decimal number, overflows or lies below it.
 */
#include "internal/desktopupdate/sequence.h"

#include <charconv>

#ifndef QUARRIX_UPDATE_SEQUENCE
#define QUARRIX_UPDATE_SEQUENCE ""
#endif

namespace quarrix::desktopupdate {

uint64_t ParseSequence(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For "12x" parsing succeeds with 12 but stops at the x, which only the end comparison catches.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < kMinimumSequence) {
    return kMinimumSequence;
  }
  return v;
}

uint64_t InstalledSequence() { return ParseSequence(QUARRIX_UPDATE_SEQUENCE); }

}  // namespace quarrix::desktopupdate
