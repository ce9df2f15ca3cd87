// The rewrite of the user's SSH configuration: whatever the old text, the
// Include line comes first exactly once and every other line keeps its
// bytes and order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/ownerssh/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarrix::base::TrimSpace;
  constexpr std::string_view kInclude = "Include \"/h/.ssh/quarrix/config\"\n";
  const std::string_view old(reinterpret_cast<const char*>(data), size);
  const std::string out = quarrix::ownerssh::WithIncludeFirst(old, kInclude);
  if (!out.starts_with(kInclude)) std::abort();
  // The rest is the old text without its Include lines.
  std::string want;
  bool first = true;
  size_t start = 0;
  while (!old.empty()) {
    const size_t lf = old.find('\n', start);
    const std::string_view line = old.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (TrimSpace(line) != TrimSpace(kInclude)) {
      if (!first) want += '\n';
      want += line;
      first = false;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (std::string_view(out).substr(kInclude.size()) != want) std::abort();
  return 0;
}
