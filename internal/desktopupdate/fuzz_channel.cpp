// Feeds arbitrary announcements to the strict announcement reader and the
// version order: what reads must write back the same, and the order must
// never call a version newer than itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/desktopupdate/internal.h"
#include "internal/desktopupdate/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  const std::string_view text = base::AsString(base::ByteView(data, size));
  desktopupdate::Channel ch;
  if (!desktopupdate::strictJSON(text, ch)) return 0;
  const std::string again = base::ToJSON(ch);
  desktopupdate::Channel back;
  if (!desktopupdate::strictJSON(again, back) || !(back == ch)) {
    std::fprintf(stderr, "accepted announcement does not read back: %s\n", again.c_str());
    std::abort();
  }
  base::IgnoreError(desktopupdate::AllowedURL(ch.KitURL));
  auto self = desktopupdate::NewerVersion(ch.Version, ch.Version);
  auto up = desktopupdate::NewerVersion(ch.Version, "0.12.50-beta.53-desktop");
  auto down = desktopupdate::NewerVersion("0.12.50-beta.53-desktop", ch.Version);
  if ((self && *self) || (up && down && *up && *down)) {
    std::fprintf(stderr, "version order broken for %s\n", ch.Version.c_str());
    std::abort();
  }
  return 0;
}
