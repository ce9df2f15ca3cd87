// The assistant's records: the task scope every AI action on a device runs
// under, tool results and the error that carries an outcome, the capped
// output capture, and the live conversation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/base/time.h"
#include "internal/desktop/config.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/scope.h"
#include "internal/desktopai/client.h"

namespace quarrix::desktop {


// The page's view of a device's scope: the scope's keys flattened.
struct AIOperatorContext {
  std::string TaskID;
  std::string ConversationID;
  std::string Device;
  std::string Mode;
  std::string Account;
  std::string Platform;
  bool Paired = false;
  bool LiveVerified = false;
  bool Available = false;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using C = AIOperatorContext;
    return base::FieldList(J("task_id", &C::TaskID), J("conversation_id", &C::ConversationID),
                           J("device_instance", &C::Device), J("execution_mode", &C::Mode),
                           J("account", &C::Account), J("platform", &C::Platform),
                           J("paired", &C::Paired), J("live_verified", &C::LiveVerified),
                           J("available", &C::Available),
                           J("error", &C::Error, base::kJSONOmitEmpty));
  }
  bool operator==(const AIOperatorContext&) const = default;
};

// The outcome of one tool call.
struct AIToolResult {
  int64_t DurationMS = 0;
  std::string ID;
  std::string Outcome;
  std::string Error;
  std::string CheckedAt;
  std::string Name;
  bool OK = false;
  std::string Output;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = AIToolResult;
    return base::FieldList(J("duration_ms", &R::DurationMS, kJSONOmitEmpty),
                           J("id", &R::ID, kJSONOmitEmpty), J("outcome", &R::Outcome, kJSONOmitEmpty),
                           J("error", &R::Error, kJSONOmitEmpty),
                           J("checked_at", &R::CheckedAt, kJSONOmitEmpty), J("name", &R::Name),
                           J("ok", &R::OK), J("output", &R::Output));
  }
  bool operator==(const AIToolResult&) const = default;
};


// Compact JSON of v, refused over 512 KiB.
inline constexpr size_t kAIToolResultLimit = 524288;
base::Result<std::string> marshalAIToolResult(const base::JsonValue& v);
template <class T>
base::Result<std::string> marshalAIToolResult(const T& v) {
  std::string text = base::ToJSON(v);
  if (text.size() > kAIToolResultLimit) return base::Error("AI tool result exceeds 512 KiB");
  return text;
}

// The counters of a conversation's current task.
struct AITiming {
  int64_t ModelMS = 0;
  int64_t ToolMS = 0;
  int32_t RedactedFields = 0;
  int32_t ModelCalls = 0;
  int64_t ContextBytes = 0;
  int64_t ContextOmittedBytes = 0;
  std::string Active;  // "model" or "host" while one runs
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using T = AITiming;
    return base::FieldList(J("model_ms", &T::ModelMS), J("tool_ms", &T::ToolMS),
                           J("redacted_fields", &T::RedactedFields, kJSONOmitEmpty),
                           J("model_calls", &T::ModelCalls), J("context_bytes", &T::ContextBytes),
                           J("context_omitted_bytes", &T::ContextOmittedBytes),
                           J("active", &T::Active, kJSONOmitEmpty));
  }
  bool operator==(const AITiming&) const = default;
};

// A tool call as the owner reviews it before it runs.
struct AIToolProposal {
  std::string Device;
  std::string Mode;
  std::string Account;
  std::string Diff;
  std::string OriginalSHA256;
  std::vector<AIToolProposal> Plan;  // this call first, then the rest of the queue
  int64_t ScopeVersion = 0;
  std::string Deadline;
  std::string ApprovalID;
  std::string Name;
  std::string Risk;
  std::string Summary;
  std::string BackupPath;
  base::JsonValue Arguments;  // as the model sent them
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using P = AIToolProposal;
    return base::FieldList(J("device_instance", &P::Device, kJSONOmitEmpty),
                           J("execution_mode", &P::Mode, kJSONOmitEmpty),
                           J("account", &P::Account, kJSONOmitEmpty),
                           J("diff", &P::Diff, kJSONOmitEmpty),
                           J("original_sha256", &P::OriginalSHA256, kJSONOmitEmpty),
                           J("plan", &P::Plan, kJSONOmitEmpty),
                           J("scope_version", &P::ScopeVersion, kJSONOmitEmpty),
                           J("deadline", &P::Deadline, kJSONOmitEmpty),
                           J("approval_id", &P::ApprovalID), J("name", &P::Name),
                           J("risk", &P::Risk), J("summary", &P::Summary),
                           J("backup_path", &P::BackupPath, kJSONOmitEmpty),
                           J("arguments", &P::Arguments));
  }
};

// The answer of every assistant operation.
struct AIChatResponse {
  AITiming Timing;
  std::optional<AITaskScope> Scope;
  std::string HistoryID;
  std::string HistoryError;
  std::string TaskID;
  std::string Phase;
  bool Verified = false;
  std::string ConversationID;
  std::string Message;
  std::optional<AIToolProposal> Proposal;
  std::optional<AIToolResult> ToolResult;
  std::vector<AIToolResult> ToolResults;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = AIChatResponse;
    return base::FieldList(J("timing", &R::Timing), J("scope", &R::Scope, kJSONOmitEmpty),
                           J("history_id", &R::HistoryID, kJSONOmitEmpty),
                           J("history_error", &R::HistoryError, kJSONOmitEmpty),
                           J("task_id", &R::TaskID, kJSONOmitEmpty),
                           J("phase", &R::Phase, kJSONOmitEmpty), J("verified", &R::Verified),
                           J("conversation_id", &R::ConversationID),
                           J("message", &R::Message, kJSONOmitEmpty),
                           J("proposal", &R::Proposal, kJSONOmitEmpty),
                           J("tool_result", &R::ToolResult, kJSONOmitEmpty),
                           J("tool_results", &R::ToolResults, kJSONOmitEmpty));
  }
};

// A file write prepared for approval: the text it was made against and
// where the old version goes (both empty for a new file).
struct aiFilePreview {
  std::string Base;
  std::string Backup;
};

// The proposal waiting for the owner: the first queued call, the proposal
// as shown, the whole queue when it was made, when it lapses and how much
// of the task's time was left.
struct aiPendingTool {
  std::string approvalID;
  desktopai::ToolCall call;
  AIToolProposal proposal;
  std::vector<desktopai::ToolCall> plan;
  base::WallTime expiresAt{};
  base::Duration remaining{};
};

// What one step gives: the answer, and the error that ended the step (the
// answer still holds what the step did).
struct aiStep {
  AIChatResponse response;
  base::Status err = base::Ok();
};

// The start of an approval whose proposal lapsed; its callers answer with
// the expired-approval response instead of failing.
extern const base::Error errAIApprovalExpired;

// One live conversation; every field is guarded by the App's aiMu.
struct aiConversation {
  AITiming timing;
  std::string historyID;
  std::string providerBinding;
  std::string device;
  bool autoRead = false;
  std::shared_ptr<const AITaskScope> scope;
  std::string id;
  std::string phase;
  std::vector<AIToolResult> results;
  std::vector<desktopai::ToolCall> queue;
  std::map<std::string, int64_t> approved;
  int64_t scopeVersion = 0;
  std::map<std::string, aiFilePreview> prepared;
  std::string approvalID;
  std::string permittedAction;
  int64_t taskSteps = 0;
  bool diagnosticWarnings = false;
  base::WallTime taskDeadline{};
  std::vector<desktopai::Message> messages;
  std::shared_ptr<aiPendingTool> pending;
  bool busy = false;
  base::Context ctx;
  base::CancelFunc cancel;
};

// The argument record of host_probe; fleet tasks build it too.
struct softwareProbeArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Platform;
  std::string Query;
  std::string Layer;
  static constexpr auto Fields() {
    using base::J;
    using A = softwareProbeArgs;
    return base::FieldList(J("device_instance", &A::DeviceInstance), J("platform", &A::Platform),
                           J("query", &A::Query), J("layer", &A::Layer));
  }
};


// The four conversation fields the task check reads, copied under aiMu.
struct aiTaskFields {
  std::string providerBinding;
  std::string device;
  base::Context ctx;
  std::shared_ptr<const AITaskScope> scope;
};
aiTaskFields aiTaskFieldsOf(const aiConversation& c);

// The AI file path guard, and the credential-like paths whose reads need
// the owner's approval (the outside-AI file operations share both).
base::Status validateAIFilePath(std::string_view path);
bool aiSensitiveRead(std::string_view path);

}  // namespace quarrix::desktop
