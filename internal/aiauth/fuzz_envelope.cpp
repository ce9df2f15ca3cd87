// Feeds arbitrary request bodies to the strict envelope reader. Whatever it
// accepts must encode to text that it accepts again, with the same text on
// a second encoding, and the request checks must hold up on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/aiauth/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  aiauth::Envelope env;
  if (!aiauth::StrictJSON(base::ByteView(data, size), env)) return 0;
  base::IgnoreError(env.Request.Validate());
  const std::string digest = env.Request.Digest();
  const std::string text = base::ToJSON(env);
  aiauth::Envelope again;
  auto s = aiauth::StrictJSON(base::AsBytes(text), again);
  if (!s || base::ToJSON(again) != text || again.Request.Digest() != digest) {
    std::fprintf(stderr, "accepted envelope does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
