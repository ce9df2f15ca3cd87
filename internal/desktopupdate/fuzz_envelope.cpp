// Feeds arbitrary feed documents to the envelope reader and the whole feed
// check under a fixed key. Nothing is signed by that key here, so no
// document may pass, and every refusal must leave no verification
// directory behind (the fuzzer's own leak check sees the rest).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/desktopupdate/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  const std::string_view doc = base::AsString(base::ByteView(data, size));
  desktopupdate::Envelope env;
  if (desktopupdate::strictJSON(doc, env)) {
    const std::string text = base::ToJSON(env);
    desktopupdate::Envelope again;
    if (!desktopupdate::strictJSON(text, again) || base::ToJSON(again) != text) {
      std::fprintf(stderr, "accepted envelope does not read back: %s\n", text.c_str());
      std::abort();
    }
  }
  if (desktopupdate::verifyChannel(doc, 61, desktopupdate::embeddedReleasePublicKey())) {
    std::fprintf(stderr, "a feed verified without a signature by the built-in key\n");
    std::abort();
  }
  return 0;
}
