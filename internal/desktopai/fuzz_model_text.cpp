// modelText on any text and key. A key of at least 8 letters that no JSON
// escape or the marker can spell must never survive, and a text with
// nothing redacted comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/desktopai/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix::desktopai;
  if (size == 0) return 0;
  const size_t key_len = std::min<size_t>(data[0] % 24, size - 1);
  std::string_view key(reinterpret_cast<const char*>(data + 1), key_len);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + key_len), size - 1 - key_len);
  auto [out, count] = modelText(text, key);
  if (count < 0) abort();
  if (count == 0 && out != text) abort();
  const bool plain_key =
      key.size() >= 8 && key.find_first_not_of("ghijklmopqsvwxyz") == std::string_view::npos;
  if (plain_key && out.find(key) != std::string::npos) abort();
  return 0;
}
