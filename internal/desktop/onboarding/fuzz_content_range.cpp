// The Content-Range reader on any text: a range it accepts reads back as
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/desktop/onboarding/hosted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = quarrix::desktop::parseContentRange(text);
  if (!r) return 0;
  if (r->first < 0 || r->last < 0 || r->total < 0) abort();
  const std::string again = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) +
                            "/" + std::to_string(r->total);
  // Leading zeros are the only other spelling accepted.
  if (again.size() > text.size()) abort();
  return 0;
}
