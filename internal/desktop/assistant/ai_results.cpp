// The capped encoding of tool results.
#include "internal/desktop/assistant/records.h"
#include "internal/desktop/assistant/internal.h"

namespace quarrix::desktop {

base::Result<std::string> marshalAIToolResult(const base::JsonValue& v) {
  std::string text = base::EncodeJSON(v);
  if (text.size() > kAIToolResultLimit) return base::Error("AI tool result exceeds 512 KiB");
  return text;
}

}  // namespace quarrix::desktop
