// What every feature that runs work for a model shares: the task scope that
// travels in a context, the error that carries a tool's outcome, the capped
// output capture and a tool's output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/record.h"

namespace quarrix::desktop {

// The device, execution mode, account and platform an AI task runs under,
// with the digest over everything that decides them.
struct AITaskScope {
  std::string TaskID;
  std::string ConversationID;
  std::string Device;
  std::string Mode;      // "agent" or "owner-native"
  std::string Account;
  std::string Platform;  // "linux", "darwin" or "windows"
  std::string Binding;   // never serialized
  static constexpr auto Fields() {
    using base::J;
    using S = AITaskScope;
    return base::FieldList(J("task_id", &S::TaskID), J("conversation_id", &S::ConversationID),
                           J("device_instance", &S::Device), J("execution_mode", &S::Mode),
                           J("account", &S::Account), J("platform", &S::Platform));
  }
  bool operator==(const AITaskScope&) const = default;
};

// A scope travels in a context as a copy under this key.
inline const base::ContextKey<AITaskScope> aiScopeKey;

// ctx with the scope's owner account when ctx carries a native owner scope
// of instance; otherwise ctx.
base::Context aiNativeContext(const base::Context& ctx, std::string_view instance);

// An error that sets a tool's outcome. Its message is the cause's; the
// cause is what it unwraps to. Found with base::As<aiOutcomeError>.
struct aiOutcomeError {
  std::string Outcome;
  base::Error Cause{""};
  // The error value carrying this record.
  base::Error AsError() const;
};
base::Error outcomeError(std::string outcome, const base::Error& cause);

// One output stream of a command, capped at 256 KiB.
inline constexpr size_t kAICaptureLimit = 262144;
class boundedCapture : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView p) override;
  const std::string& bytes() const { return buf_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

// What a tool gives: its output and its error, either or both.
struct aiToolOutput {
  std::string output;
  base::Status err = base::Ok();
};

}  // namespace quarrix::desktop
