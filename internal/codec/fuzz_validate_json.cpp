// Feeds arbitrary bytes to ValidateJSON and to the JSON document reader.
// Whatever the reader accepts must encode to text that reads back as the
// same document, and encoding that again must give the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  base::ByteView in(data, size);
  base::IgnoreError(codec::ValidateJSON(in));

  auto doc = base::ParseJSON(base::AsString(in), 64);
  if (!doc) return 0;
  std::string text = base::EncodeJSON(*doc);
  auto again = base::ParseJSON(text, 64);
  if (!again || !(*again == *doc) || base::EncodeJSON(*again) != text) {
    std::fprintf(stderr, "re-encoded JSON does not read back: %s\n", text.c_str());
    std::abort();
  }
  // Indenting must not change what the text says.
  auto indented = base::ParseJSON(base::IndentJSON(text, " ", "\t"), 64);
  if (!indented || !(*indented == *doc)) {
    std::fprintf(stderr, "indented JSON does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
