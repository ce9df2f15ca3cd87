// Tool proposals: every call a model asks for is checked against its
// tool's rules, classed by risk and summarised before anything runs; a
// proposal that waits for the owner is started, expired or answered here.
#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/assistant/ai_args.h"
#include "internal/desktop/assistant/internal.h"
#include "internal/desktopai/redact.h"

namespace quarrix::desktop {

// Turns a model's tool call into a proposal and settles one that waits for the owner. proposalFor
// parses and validates the arguments, then prepareAIProposal adds what the task knows and, for a
// file write, a diff and a backup path. beginAIToolApproval takes a pending proposal out of its
// conversation and marks the conversation busy; past its time, expireAIApproval answers the queued
// calls instead. Conversations are shared under aiMu, which is released for the task check and the
// file read, so beginAIToolApproval repeats its admission test afterwards.
constinit const base::Error errAIApprovalExpired{
    base::Sentinel{}, "AI approval expired; no pending action was executed"};

namespace {

using base::JsonValue;

// Compared with taskSteps in beginAIToolApproval, for conversations with autoRead only: at 31
// steps an approval may still start, at 32 it expires.
constexpr int64_t kProposalStepBudget = 32;

base::Error missingDevice() {
  return base::Error("AI tool proposal is missing an exact paired device instance ID");
}

// A file write's arguments read leniently, for its preview.
struct proposedWrite {
  // Extra members and another letter case are tolerated here, because validateAIToolProposal has
  // already judged the same text strictly.
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Path;
  std::string Content;
  std::string ExpectedSHA256;
  static constexpr auto Fields() {
    using base::J;
    using A = proposedWrite;
    return base::FieldList(J("device_instance", &A::DeviceInstance), J("path", &A::Path),
                           J("content", &A::Content), J("expected_sha256", &A::ExpectedSHA256));
  }
};
// Path feeds the sensitive-read check and Platform the comparison with the bound device; both stay
// empty when a call has no such member.
struct proposedPath {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string Path;
  std::string Platform;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("path", &proposedPath::Path), J("platform", &proposedPath::Platform));
  }
};
// What the AI file read gives back.
struct proposedOriginal {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Content;
  std::string SHA256;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("content", &proposedOriginal::Content),
                           J("sha256", &proposedOriginal::SHA256));
  }
};

// A decoded JSON value as a plain text: strings as they are, lists and
// objects spelled out, a missing value as "<nil>".
std::string plainValue(const JsonValue* v) {
  if (!v) return "<nil>";
  switch (v->kind()) {
    case JsonValue::Kind::kNull:
      return "<nil>";
    case JsonValue::Kind::kBool:
      return v->AsBool() ? "true" : "false";
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString:
      return v->Text();
    case JsonValue::Kind::kArray: {
      // Items are joined by one space without quotes, so ["a b","c"] and ["a","b","c"] both become
      // [a b c]. The text is for display and cannot be parsed back.
      std::string out = "[";
      for (size_t i = 0; i < v->Items().size(); i++) {
        if (i) out += " ";
        out += plainValue(&v->Items()[i]);
      }
      return out + "]";
    }
    case JsonValue::Kind::kObject: {
      // The map puts members in name order whatever order they arrived in, and a repeated name
      // keeps its last value: {"b":1,"a":2} becomes map[a:2 b:1].
      std::map<std::string, const JsonValue*> sorted;
      for (const base::JsonMember& m : v->Members()) sorted[m.name] = &m.value;
      std::string out = "map[";
      bool first = true;
      for (const auto& [name, value] : sorted) {
        if (!first) out += " ";
        first = false;
        out += name + ":" + plainValue(value);
      }
      return out + "]";
    }
  }
  return "";
}

// A name without a line here falls to "read", so a new tool that changes something needs its own
// line. proposalFor gets here only after validation has refused unsupported names.
std::string riskOf(std::string_view name) {
  if (name == "exec") return "execute";
  if (name == "file_write") return "write";
  if (name == "start_tunnel" || name == "stop_tunnel") return "network";
  if (name == "privileged_action") return "privileged";
  return "read";
}

// Decoding settles the alphabet and the length, since 64 hex digits give 32 bytes. The scan then
// refuses A to F, because the digest is later compared as text with the one the file read returns.
bool lowercaseDigest(std::string_view hex) {
  auto decoded = base::HexDecode(hex);
  return decoded && decoded->size() == 32 &&
         std::none_of(hex.begin(), hex.end(), [](char ch) { return ch >= 'A' && ch <= 'F'; });
}

}  // namespace

// The unnamed first parameter, the call ID, plays no part. Each branch decodes strictly before it
// applies its own rules, so the first rule that fails decides the message.
base::Status validateAIToolProposal(std::string_view, std::string_view name,
                                    std::string_view arguments) {
  auto decode = [&](auto& args) { return desktopai::strictToolArgs(arguments, args); };
  if (name == "exec") {
    execArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    if (a.Argv.empty() || a.Argv.size() > 64) {
      return base::Error("AI exec proposal must contain 1 to 64 argv values");
    }
    for (const std::string& v : a.Argv) {
      // A NUL would end the value early wherever it is handled as a C string. The limit counts
      // bytes: 16384 pass, 16385 do not.
      if (v.size() > 16384 || v.find('\0') != std::string::npos) {
        return base::Error("AI exec proposal contains an invalid argv value");
      }
    }
    // Only the first value, the program to run, must be non-empty: ["x",""] passes and ["","x"]
    // does not.
    if (a.Argv.front().empty()) return base::Error("AI exec proposal contains an invalid argv value");
    // Zero passes and counts as not provided, which is why the message speaks of 1 to 120.
    if (a.TimeoutSeconds < 0 || a.TimeoutSeconds > 120) {
      return base::Error("AI exec proposal timeout must be 1 to 120 seconds when provided");
    }
    return base::Ok();
  }
  if (name == "file_list" || name == "file_read") {
    pathArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    return validateAIFilePath(a.Path);
  }
  if (name == "file_write") {
    writeArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    TRY(validateAIFilePath(a.Path));
    // An empty digest is allowed: prepareAIProposal then skips the read, compares the content with
    // an empty text and plans no backup.
    if (!a.ExpectedSHA256.empty() && !lowercaseDigest(a.ExpectedSHA256)) {
      return base::Error("expected_sha256 must be a lowercase SHA-256 digest");
    }
    // The 2 MiB are counted in bytes of the decoded text, so JSON escapes do not add to it but
    // multi-byte characters do.
    if (a.Content.size() > 2097152 || !base::ValidUTF8(a.Content) ||
        a.Content.find('\0') != std::string::npos) {
      return base::Error("AI file write proposal contains invalid content");
    }
    return base::Ok();
  }
  if (name == "host_probe") {
    softwareProbeArgs a;
    TRY(decode(a));
    return validateSoftwareProbe(a.DeviceInstance, a.Platform, a.Query, a.Layer);
  }
  if (name == "stop_tunnel") {
    stopTunnelArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    if (!validDesktopID(a.ID)) return base::Error("invalid tunnel ID");
    return base::Ok();
  }
  if (name == "start_tunnel") {
    startTunnelArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    if (a.Listen.empty() || a.Target.empty() || a.Minutes < 1 || a.Minutes > 30) {
      return base::Error("AI tunnel proposal requires listen, target, and 1 to 30 minutes");
    }
    return base::Ok();
  }
  if (name == "host_snapshot") {
    snapshotArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    if (a.Platform != "linux" && a.Platform != "darwin" && a.Platform != "windows") {
      return base::Error("invalid host snapshot platform");
    }
    // This section is accepted by name alone. For the others operations.json is loaded and the
    // section must be one of its keys; a catalogue that cannot be read or decoded fails the
    // proposal.
    if (a.Section == "host-resources") return base::Ok();
    std::map<std::string, hostOperation> catalogue;
    TRY(base::FromJSON(TRY(collectorFile("operations.json")), catalogue));
    if (!catalogue.contains(a.Section)) return base::Error("unknown host snapshot section");
    return base::Ok();
  }
  if (name == "inspect_device") {
    inspectArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    return base::Ok();
  }
  if (name == "privileged_action") {
    privilegedArgs a;
    TRY(decode(a));
    if (a.DeviceInstance.empty()) return missingDevice();
    // A count of zero passes, so the service actions need not send one; 500 is the highest allowed
    // for all three actions.
    if ((a.Action != "service.status" && a.Action != "service.restart" &&
         a.Action != "journal.tail") ||
        a.Unit.empty() || a.Lines > 500) {
      return base::Error(
          "AI privileged proposal contains an unsupported action, empty unit, or excessive line "
          "count");
    }
    return base::Ok();
  }
  return base::Errorf("AI proposed unsupported tool %q", name);
}

// Reads the loose JSON, so a missing path, target, action or unit shows as "<nil>" and a missing
// device as nothing, without an error.
std::string summarizeTool(std::string_view name, const base::JsonValue& args) {
  const JsonValue* device_value = args.Find("device_instance");
  const std::string device = device_value && device_value->kind() == JsonValue::Kind::kString
                                 ? device_value->Text()
                                 : std::string();
  if (name == "exec") {
    std::string joined;
    if (const JsonValue* argv = args.Find("argv");
        argv && argv->kind() == JsonValue::Kind::kArray) {
      for (const JsonValue& v : argv->Items()) {
        if (v.kind() != JsonValue::Kind::kString) continue;
        if (!joined.empty()) joined += " ";
        joined += v.Text();
      }
    }
    return base::Sprintf("Run on %s: %s", device, joined);
  }
  if (name == "file_list" || name == "file_read" || name == "file_write") {
    return base::Sprintf("%s on %s: %s", name, device, plainValue(args.Find("path")));
  }
  if (name == "start_tunnel") {
    return base::Sprintf("Tunnel on %s to %s", device, plainValue(args.Find("target")));
  }
  if (name == "privileged_action") {
    return base::Sprintf("%s %s on %s", plainValue(args.Find("action")),
                         plainValue(args.Find("unit")), device);
  }
  return base::Sprintf("Verify paired device %s", device);
}

base::Result<AIToolProposal> proposalFor(std::string_view call_id, std::string_view name,
                                         std::string_view arguments) {
  // The text is parsed twice: here for the summary and the kept arguments, and strictly inside
  // validateAIToolProposal. Anything but an object is refused before a tool's own rules are tried.
  auto args = base::ParseJSON(arguments);
  if (!args || args->kind() != JsonValue::Kind::kObject) {
    return base::Error("AI proposed invalid tool arguments");
  }
  TRY(validateAIToolProposal(call_id, name, arguments));
  AIToolProposal p;
  p.Name = std::string(name);
  p.Risk = riskOf(name);
  p.Summary = summarizeTool(name, *args);
  // Moved last, because summarizeTool on the line before still reads it.
  p.Arguments = std::move(*args);
  return p;
}

base::Result<AIToolProposal> Assistant::prepareAIProposal(
    const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
    std::string_view name, std::string_view arguments) {
  aiTaskFields task;
  base::WallTime deadline;
  std::string task_id;
  {
    std::lock_guard lock(aiMu);
    // Copied under the lock so that the task check and the file read can go on without it.
    task = aiTaskFieldsOf(*conversation);
    deadline = conversation->taskDeadline;
  }
  TRY(checkAITask(task));
  if (core.now() > deadline) return base::Error("AI task deadline expired");
  AIToolProposal p = TRY(proposalFor(call_id, name, arguments));
  {
    std::lock_guard lock(aiMu);
    // Asked of the live conversation, not of the copy in task, hence the second lock.
    TRY(aiCallScope(*conversation, call_id, name, arguments));
  }
  const AITaskScope& scope = *task.scope;  // the task check refuses a task without one
  task_id = scope.TaskID;
  p.Device = scope.Device;
  p.Mode = scope.Mode;
  p.Account = scope.Account;

  proposedPath lenient;
  // A failed decode is reset to empty, so the checks below never act on a half-filled record.
  if (!base::FromJSON(arguments, lenient)) lenient = {};
  if (name == "file_read" && aiSensitiveRead(lenient.Path)) p.Risk = "read-approval";
  if (name == "exec") {
    p.Summary =
        "Arbitrary command: review exact arguments; risk is not automatically classified. " +
        p.Summary;
  }
  // A valid platform name is not enough: a "linux" snapshot in a task bound to a "windows" device
  // is refused here.
  if ((name == "host_snapshot" || name == "host_probe") && lenient.Platform != scope.Platform) {
    return base::Error("snapshot platform differs from bound device");
  }
  if (name != "file_write") return p;

  proposedWrite write;
  if (!base::FromJSON(arguments, write)) write = {};
  const std::string digest = callDigest(call_id, name, arguments);
  {
    std::lock_guard lock(aiMu);
    auto it = conversation->prepared.find(digest);
    // A call prepared before gets its diff from the kept base text, with no second read of the
    // device. The digest may come from the arguments, since an entry is stored only after the read
    // version matched it.
    if (it != conversation->prepared.end()) {
      p.Diff = textChange(it->second.Base, write.Content);
      p.OriginalSHA256 = write.ExpectedSHA256;
      p.BackupPath = it->second.Backup;
      return p;
    }
  }
  std::string base_text;
  if (!write.ExpectedSHA256.empty()) {
    emitAIState(conversation, "diagnosing", nullptr);
    base::Context read_ctx = task.ctx.WithValue(aiScopeKey, scope);
    // The task deadline is wall time but the context wants the monotonic clock, so the time left
    // is added to its now: 40 seconds ahead on one becomes 40 seconds ahead on the other.
    auto [limited, cancel] = base::WithDeadline(
        read_ctx,
        base::MonoClock::now() + std::chrono::duration_cast<base::Duration>(deadline - core.now()));
    auto read = aiReadFile(limited, scope.Device, write.Path);
    cancel();
    if (!read) return read.error();
    proposedOriginal original;
    if (!base::FromJSON(*read, original)) original = {};
    // A reply that failed to decode has an empty digest, which cannot equal the non-empty expected
    // one, so it ends here as a conflict too.
    if (original.SHA256 != write.ExpectedSHA256) {
      return base::Error("file-conflict: original version changed before proposal");
    }
    base_text = std::move(original.Content);
    p.OriginalSHA256 = original.SHA256;
  }
  p.Diff = textChange(base_text, write.Content);
  // textChange reports an oversized diff through its text, so this prefix must keep matching its
  // wording. Such a call is refused before anything is stored in prepared.
  if (p.Diff.starts_with("Diff exceeds")) return base::Error(p.Diff);
  // For path /srv/a and task T the backup is /srv/a.quarrix-backup-T. The name depends only on
  // path and task, so preparing again gives the same one.
  const std::string backup =
      write.ExpectedSHA256.empty() ? std::string() : write.Path + ".quarrix-backup-" + task_id;
  {
    std::lock_guard lock(aiMu);
    conversation->prepared[digest] = aiFilePreview{std::move(base_text), backup};
  }
  p.BackupPath = backup;
  return p;
}

// Needs aiMu held. Each queued call gets a tool message under its own call ID, because a chat
// model expects an answer to every tool call it made.
void Assistant::expireAIApproval(aiConversation& c) {
  for (const desktopai::ToolCall& call : c.queue) {
    AIToolResult result{.ID = secureDesktopID().value_or(""),
                        .Outcome = "not_dispatched",
                        .Error = errAIApprovalExpired.Message(),
                        .CheckedAt = base::FormatRFC3339Nano(core.now()),
                        .Name = call.Name};
    c.results.push_back(result);
    c.messages.push_back({.Role = "tool", .Content = base::ToJSON(result), .ToolCallID = call.ID});
  }
  // With pending gone, a later try with the same approval ID fails the first test in admit() and
  // is reported as unknown.
  c.pending.reset();
  c.queue.clear();
  c.permittedAction.clear();
  c.phase = "partial";
}

base::Result<std::pair<std::shared_ptr<aiConversation>, std::shared_ptr<aiPendingTool>>>
Assistant::beginAIToolApproval(std::string_view conversation_id, std::string_view approval_id) {
  // A malformed ID, a missing conversation, a used approval and a busy conversation all get this
  // one answer.
  const base::Error unknown("AI tool approval is unknown, expired, or already used");
  if (!validDesktopID(conversation_id) || !validDesktopID(approval_id)) return unknown;
  // With aiMu held: the conversation and its proposal while the approval
  // may still start, and the task deadline it would run under.
  struct admitted {
    std::shared_ptr<aiConversation> c;
    std::shared_ptr<aiPendingTool> pending;
    base::WallTime deadline;
  };
  auto admit = [&]() -> base::Result<admitted> {
    auto it = aiConversations.find(std::string(conversation_id));
    if (it == aiConversations.end()) return unknown;
    std::shared_ptr<aiConversation> c = it->second;
    if (!c->pending || c->pending->approvalID != approval_id || c->busy) return unknown;
    const aiPendingTool& pending = *c->pending;
    TRY(aiCallScope(*c, pending.call.ID, pending.call.Name, pending.call.Arguments));
    const base::WallTime at = core.now();
    if (at > pending.expiresAt) {
      expireAIApproval(*c);
      return errAIApprovalExpired;
    }
    // The task clock restarts from the approval, so waiting for the owner costs nothing: 90
    // seconds remaining, approved at 12:00:00, run until 12:01:30. With nothing remaining the old
    // deadline stands.
    const base::WallTime deadline =
        pending.remaining > base::Duration::zero() ? at + pending.remaining : c->taskDeadline;
    if (c->autoRead && (c->taskSteps >= kProposalStepBudget || at > deadline)) {
      expireAIApproval(*c);
      return errAIApprovalExpired;
    }
    return admitted{c, c->pending, deadline};
  };

  std::optional<aiTaskFields> task;
  std::shared_ptr<aiPendingTool> proposal;
  {
    std::lock_guard lock(aiMu);
    admitted first = TRY(admit());
    if (first.c->scope) task = aiTaskFieldsOf(*first.c);
    proposal = std::move(first.pending);
  }
  // The task check reads the secret store, and a keyring may wait for its
  // owner: without aiMu, so every other AI call goes on meanwhile.
  if (task) TRY(checkAITask(*task));

  std::lock_guard lock(aiMu);
  admitted again = TRY(admit());
  // The same object is required, not just the same approval ID, since the proposal may have been
  // replaced while the lock was free.
  if (again.pending != proposal) return unknown;
  if (again.c->scope) {
    // What was checked must still be what the task runs under; a provider
    // change cancels the task.
    const aiTaskFields now = aiTaskFieldsOf(*again.c);
    if (!task || now.providerBinding != task->providerBinding || now.device != task->device ||
        now.scope != task->scope) {
      return base::Error("AI provider changed; new conversation required");
    }
    if (auto err = now.ctx.Err()) return *err;
  }
  std::shared_ptr<aiConversation> c = std::move(again.c);
  // Nothing below can fail, so the new deadline, the taken proposal and the busy mark appear
  // together. again.pending still holds the proposal after the reset and passes it to the caller.
  c->taskDeadline = again.deadline;
  c->pending.reset();
  c->busy = true;
  return std::make_pair(std::move(c), std::move(again.pending));
}

AIChatResponse Assistant::expiredAIApprovalResponse(std::string_view conversation_id) {
  AIChatResponse response;
  std::shared_ptr<aiConversation> c;
  {
    std::lock_guard lock(aiMu);
    response.ConversationID = std::string(conversation_id);
    response.Phase = "partial";
    response.Message =
        "批准已过期，待批准操作未执行。已有结果保留；请直接在当前对话发送下一步要求，无需新建对话。";
    auto it = aiConversations.find(std::string(conversation_id));
    if (it != aiConversations.end()) {
      c = it->second;
      if (c->scope) {
        response.TaskID = c->scope->TaskID;
        response.Scope = *c->scope;
      }
      response.ToolResults = c->results;
      response.Timing = c->timing;
    }
  }
  // A conversation that is gone still gets the ID, phase and message. Otherwise c keeps it alive
  // while the lock is free for the event and the save.
  if (!c) return response;
  emitAIState(c, "partial", nullptr);
  if (auto saved = saveAIHistory(c); !saved) response.HistoryError = saved.error().Message();
  // Locked again to read historyID after the save, so the response carries the ID the conversation
  // has by then.
  std::lock_guard lock(aiMu);
  response.HistoryID = c->historyID;
  return response;
}

}  // namespace quarrix::desktop
