#include "internal/desktop/investigations/records.h"

#include "internal/base/json.h"
#include "internal/base/json_utf8.h"

namespace quarrix::desktop {

std::string investigationCheckKey(const fleetInvestigationCheck& check) {
  return base::ToJSON(check);
}

std::string investigationText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // Walk whole characters: the prefix ends before the first invalid
  // sequence or the first character that would cross n.
  size_t i = 0;
  while (i < n) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (!r.valid || i + r.size > n) break;
    i += r.size;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quarrix::desktop
