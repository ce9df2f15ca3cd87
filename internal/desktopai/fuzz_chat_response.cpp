// The chat answer decoder on any body: an accepted answer holds text or at
// most 12 well-formed tool calls with distinct IDs, and no status outside
// 2xx ever reads a body.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "internal/desktopai/redact.h"
#include "internal/desktopai/steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (base::As<desktopai::ProviderError>(desktopai::readAnswer(500, body).error())->Code !=
      "provider_error") {
    abort();
  }
  auto got = desktopai::readAnswer(200, body);
  if (!got) {
    if (!base::As<desktopai::ProviderError>(got.error())) abort();
    return 0;
  }
  if (got->Content.empty() && got->ToolCalls.empty()) abort();
  if (got->ToolCalls.size() > 12) abort();
  if (got->First.has_value() != !got->ToolCalls.empty()) abort();
  std::set<std::string> ids;
  for (const auto& c : got->ToolCalls) {
    if (c.ID.empty() || c.Name.empty() || !ids.insert(c.ID).second) abort();
    if (!desktopai::ValidateToolArguments(c.Arguments)) abort();
  }
  return 0;
}
