// Tool results and the pieces every tool route shares: the outcome-carrying
// error, the capped capture and the capped encoding.
#include "internal/desktop/ai.h"

namespace quarrix::desktop {

base::Error aiOutcomeError::AsError() const {
  return base::Errorf("%w", Cause).WithDetail(*this);
}

base::Error outcomeError(std::string outcome, const base::Error& cause) {
  return aiOutcomeError{std::move(outcome), cause}.AsError();
}

base::Result<size_t> boundedCapture::Write(base::ByteView p) {
  if (buf_.size() + p.size() > kAICaptureLimit) {
    truncated_ = true;
    return base::Error("AI command output exceeds 256 KiB per stream");
  }
  buf_.append(base::AsString(p));
  return p.size();
}

base::Result<std::string> marshalAIToolResult(const base::JsonValue& v) {
  std::string text = base::EncodeJSON(v);
  if (text.size() > kAIToolResultLimit) return base::Error("AI tool result exceeds 512 KiB");
  return text;
}

}  // namespace quarrix::desktop
