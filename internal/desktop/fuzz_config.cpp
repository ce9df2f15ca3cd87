// Whatever the loader accepts must be valid, be written by the writer's
// encoding and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/desktop/config.h"
#include "internal/desktop/steps.h"

namespace {

using namespace quarrix::desktop;

DesktopConfig Defaults() {
  DesktopConfig c;
  c.Language = "system";
  c.StatePath = "/s/state.json";
  c.KeyDir = "/s/keys";
  c.KeyStore = "platform";
  return c;
}

void Check(std::string_view text) {
  auto cfg = parseConfig(text, Defaults());
  if (!cfg) return;
  if (!validateDesktopConfig(*cfg)) abort();
  auto again = parseConfig(encodeConfig(*cfg), Defaults());
  if (!again || !(*again == *cfg)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!CompilePatterns()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxConfigBytes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  // As members of a record that has its required ones, to reach the
  // profile and label rules quickly.
  Check(R"({"state_path":"/s","key_dir":"/k","key_store":"file",)" + std::string(input) + "}");
  return 0;
}
