/*
 * Supplies helpers for work run for a model: they pass the owner account on through a context,
 * attach an outcome to an error and cap captured output.
 */
#include "internal/desktop/scope.h"

#include "internal/admincore/client.h"

namespace quarrix::desktop {

base::Context aiNativeContext(const base::Context& ctx, std::string_view instance) {
  const AITaskScope* scope = ctx.Value(aiScopeKey);
  if (!scope || scope->Device != instance || scope->Mode != "owner-native") return ctx;
  return admincore::WithOwnerAccount(ctx, scope->Account);
}

base::Error aiOutcomeError::AsError() const {
  return base::Errorf("%w", Cause).WithDetail(*this);
}

base::Error outcomeError(std::string outcome, const base::Error& cause) {
  return aiOutcomeError{std::move(outcome), cause}.AsError();
}

base::Result<size_t> boundedCapture::Write(base::ByteView p) {
  // A write that does not fit is refused whole. With 262000 bytes held, 144 more fit and 145 add
  // nothing and set truncated_.
  if (buf_.size() + p.size() > kAICaptureLimit) {
    truncated_ = true;
    return base::Error("AI command output exceeds 256 KiB per stream");
  }
  buf_.append(base::AsString(p));
  return p.size();
}

}  // namespace quarrix::desktop
