// Feeds arbitrary manifest files to the strict manifest reader. What it
// accepts and the field rules pass must write back to a manifest that reads
// back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/release/internal.h"
#include "internal/release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  if (size > release::kManifestLimit) return 0;
  const std::string_view text = base::TrimSpace(base::AsString(base::ByteView(data, size)));
  release::Manifest m;
  if (!release::decodeManifest(text, m)) return 0;
  if (!release::ValidateManifest(m)) return 0;
  const std::string again = base::ToJSON(m);
  release::Manifest back;
  if (!release::decodeManifest(again, back) || !(back == m) || !release::ValidateManifest(back)) {
    std::fprintf(stderr, "accepted manifest does not read back: %s\n", again.c_str());
    std::abort();
  }
  return 0;
}
