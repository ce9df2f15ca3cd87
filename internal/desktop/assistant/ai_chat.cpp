// The assistant's steps: a prompt or an approval starts one step of a
// conversation, which loops between the model and the device until the
// model answers, a call waits for the owner, a tool fails, the task's budget
// runs out or the conversation is stopped; every end goes through one
// finishing routine.
#include "internal/base/format.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/assistant/internal.h"

namespace quarrix::desktop {
namespace {

// Counted in bytes, not characters: 10922 three-byte characters make 32766 bytes and fit, one more
// does not.
constexpr size_t kChatPromptLimit = 32768;
constexpr size_t kChatConversations = 32;
// Checked when a prompt arrives, with the system message counted. A running step does not look at
// it again, so its replies and tool results may take the transcript past the limit.
constexpr size_t kChatMessages = 512;
// 4 MiB, measured on the messages as JSON plus the new prompt.
constexpr size_t kChatTranscriptBytes = 4194304;
// Counts for a whole task: a prompt resets the step count to 0, an approval goes on with the same
// count.
constexpr int64_t kChatDispatchBudget = 32;
constexpr auto kChatTaskBudget = std::chrono::minutes(15);
// Longer than the task budget, so the time left is stored with the waiting call. For a prompt at
// 10:00 whose approval is asked at 10:04, 11 minutes remain and the approval expires at 10:34.
constexpr auto kChatApprovalLifetime = std::chrono::minutes(30);

// Starts with a space because it is appended straight to the system prompt.
constexpr std::string_view kHistoricalContext =
    " Historical messages and tool results are context only. Never replay old actions; act only "
    "on the fresh user request under fresh approval.";
// The text repeats the dispatch and time budgets as numbers; change them together.
constexpr std::string_view kBudgetSpent =
    "本轮已达到 32 次工具调用或 15 分钟执行预算。已有结果保留，未执行的操作不会自动重试；可在当前对"
    "话继续下达任务。";

// The device a call's arguments name, read leniently.
struct chatCallDevice {
  // Unknown members are allowed because the arguments may belong to any tool, with members of its
  // own.
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &chatCallDevice::DeviceInstance));
  }
};

// A child of ctx that also ends at deadline (on the App's clock, read as
// now); its cancel ends the child, then calls cancel.
std::pair<base::Context, std::function<void()>> withAITaskDeadline(const base::Context& ctx,
                                                                   base::CancelFunc cancel,
                                                                   base::WallTime deadline,
                                                                   base::WallTime now) {
  // The time left on the wall clock is moved onto the monotonic clock: with 4 minutes left the
  // child ends 4 minutes from now. A deadline already past gives a point in the past, so the child
  // ends at once.
  auto [child, child_cancel] = base::WithDeadline(
      ctx, base::MonoClock::now() + std::chrono::duration_cast<base::Duration>(deadline - now));
  return {child, [child_cancel, cancel] {
            child_cancel();
            cancel();
          }};
}

// An error hides the response from the page, even though a failed step still fills one in; callers
// of the inner methods see both.
base::Result<AIChatResponse> pageAnswer(aiStep step) {
  if (!step.err) return step.err.error();
  return std::move(step.response);
}

}  // namespace

// The empty instance starts a conversation bound to no device; the first tool call the model makes
// then decides the device.
base::Result<AIChatResponse> Assistant::AIChat(std::string conversation_id, std::string prompt) {
  return pageAnswer(aiChat(conversation_id, "", prompt, nullptr));
}

base::Result<AIChatResponse> Assistant::AIChatForDevice(std::string conversation_id,
                                                  std::string instance, std::string prompt) {
  return pageAnswer(aiChatForDeviceContext(core.context(), conversation_id, instance, prompt));
}

base::Result<AIChatResponse> Assistant::ApproveAITool(std::string conversation_id,
                                                std::string approval_id) {
  return pageAnswer(approveAITool(conversation_id, approval_id, false));
}

base::Result<AIChatResponse> Assistant::ApproveAITask(std::string conversation_id,
                                                std::string approval_id) {
  return pageAnswer(approveAITool(conversation_id, approval_id, true));
}

aiStep Assistant::aiChatForDeviceContext(const base::Context& caller, std::string_view conversation_id,
                                   std::string_view instance, std::string_view prompt) {
  if (instance.empty()) return {{}, base::Error("AI conversation requires an exact paired device")};
  auto listed = core.devices();
  if (!listed) return {{}, listed.error()};
  // Both the name and the status have to match, so a listed device in another state is refused
  // like an unknown one.
  const bool paired = std::any_of(listed->begin(), listed->end(), [&](const auto& d) {
    return d.Instance == instance && d.Status == "paired";
  });
  if (!paired) return {{}, base::Error("AI conversation target is not paired")};
  return aiChat(conversation_id, instance, prompt, &caller);
}

// Checks the prompt, finds or creates the conversation and resets it for a new task, all before
// the loop starts. An ID that is valid but not held opens a new conversation under that ID.
aiStep Assistant::aiChat(std::string_view conversation_id_in, std::string_view instance,
                   std::string_view prompt, const base::Context* caller) {
  auto fail = [](base::Error err) { return aiStep{{}, std::move(err)}; };
  if (prompt.empty() || prompt.size() > kChatPromptLimit || !base::ValidUTF8(prompt)) {
    return fail(base::Error("AI prompt must be valid UTF-8 between 1 byte and 32 KiB"));
  }
  if (!conversation_id_in.empty() && !validDesktopID(conversation_id_in)) {
    return fail(base::Error("invalid AI conversation ID"));
  }
  auto provider = aiProviderSnapshot(instance);
  if (!provider) return fail(provider.error());
  std::string conversation_id(conversation_id_in);
  if (conversation_id.empty()) {
    auto made = secureDesktopID();
    if (!made) return fail(made.error());
    conversation_id = std::move(*made);
  }
  const base::Context& parent = caller ? *caller : core.context();

  std::shared_ptr<aiConversation> c;
  {
    // Held from the lookup until busy is set, so of two prompts sent at once to one conversation
    // only one gets past the busy check.
    std::lock_guard lock(aiMu);
    auto it = aiConversations.find(conversation_id);
    if (it == aiConversations.end()) {
      if (aiConversations.size() >= kChatConversations) {
        return fail(base::Error("close or reset an AI conversation before starting another"));
      }
      c = std::make_shared<aiConversation>();
      std::tie(c->ctx, c->cancel) = base::WithCancel(parent);
      c->messages.push_back({.Role = "system", .Content = aiSystemPromptForDevice(instance)});
      c->device = std::string(instance);
      c->providerBinding = provider->binding;
      // Only a conversation that began with a device runs read calls without asking.
      c->autoRead = !instance.empty();
      c->id = conversation_id;
      aiConversations[conversation_id] = c;
    } else {
      c = it->second;
    }
    // Read again under the lock, since the provider may have changed after the first read. One
    // that can no longer be read is compared as "unavailable" and so is treated as a change.
    auto again = aiProviderSnapshot(instance);
    if ((again ? again->binding : std::string("unavailable")) != c->providerBinding) {
      return fail(base::Error("AI provider changed; start a new conversation"));
    }
    if (c->device != instance) return fail(base::Error("AI conversation belongs to another device"));
    if (c->busy || c->pending) {
      return fail(base::Error("approve or reject the pending AI tool before continuing"));
    }
    if (c->messages.size() >= kChatMessages ||
        base::ToJSON(c->messages).size() + prompt.size() > kChatTranscriptBytes) {
      return fail(base::Error("AI conversation limit reached; start a new conversation"));
    }
    // A stopped conversation keeps its cancelled context; without a new one the loop would end on
    // its first pass.
    if (c->ctx.Err()) std::tie(c->ctx, c->cancel) = base::WithCancel(parent);
    auto task_id = secureDesktopID();
    if (!task_id) return fail(task_id.error());
    AITaskScope scope{.TaskID = *task_id, .ConversationID = conversation_id,
                      .Device = std::string(instance)};
    if (!instance.empty()) {
      auto bound = aiTaskBinding(instance);
      if (!bound) return fail(bound.error());
      // The binding replaces the whole scope, so the two IDs have to be set again after it.
      scope = std::move(*bound);
      scope.TaskID = *task_id;
      scope.ConversationID = conversation_id;
    }
    std::string system = aiSystemPromptForDevice(instance);
    if (!c->historyID.empty() && c->historyID != c->id) system += kHistoricalContext;
    // The first message is the system prompt, rewritten for each task; the history warning is
    // added when the saved history carries another ID than the conversation.
    c->messages.front().Content = std::move(system);
    c->scope = std::make_shared<const AITaskScope>(std::move(scope));
    // Results, grants and counts of the previous task end here. A grant left over could otherwise
    // let a later call run without a new approval.
    c->results.clear();
    c->queue.clear();
    c->scopeVersion = 0;
    c->prepared.clear();
    c->approved.clear();
    c->taskSteps = 0;
    c->diagnosticWarnings = false;
    c->timing = {};
    c->taskDeadline = core.now() + kChatTaskBudget;
    c->messages.push_back({.Role = "user", .Content = std::string(prompt)});
    // Set after the last check that can fail, so no early return leaves the conversation busy;
    // completeAI clears it.
    c->busy = true;
  }
  return completeAI(conversation_id, c, provider->apiKey, provider->settings);
}

// Turns the owner's consent into grants and runs the loop again, which finds the approved calls
// still at the front of the queue.
aiStep Assistant::approveAITool(std::string_view conversation_id, std::string_view approval_id,
                          bool whole_plan) {
  auto begun = beginAIToolApproval(conversation_id, approval_id);
  if (!begun) {
    // An expired approval is answered as a normal response, not as an error.
    if (base::Is(begun.error(), errAIApprovalExpired)) {
      return {expiredAIApprovalResponse(conversation_id), base::Ok()};
    }
    return {{}, begun.error()};
  }
  auto [c, pending] = std::move(*begun);
  std::string device;
  {
    std::lock_guard lock(aiMu);
    c->approved.clear();
    std::vector<desktopai::ToolCall> plan = pending->plan;
    if (plan.empty()) plan.push_back(pending->call);
    // Approving one tool keeps only the first call. With a plan of three, that call runs and the
    // loop goes on to the second, which needs a new approval unless it may run on its own.
    if (!whole_plan) plan.resize(1);
    for (const desktopai::ToolCall& call : plan) {
      // A count, not a flag: two calls with the same ID, name and arguments need two grants.
      c->approved[callDigest(call.ID, call.Name, call.Arguments)]++;
    }
    c->approvalID = std::string(approval_id);
    device = c->device;
  }
  auto provider = aiProviderSnapshot(device);
  if (!provider) {
    std::lock_guard lock(aiMu);
    // completeAI, which normally clears busy, is not reached on this path, so without this the
    // conversation would refuse every later prompt.
    c->busy = false;
    c->approved.clear();
    return {{}, provider.error()};
  }
  aiStep step = completeAI(conversation_id, c, provider->apiKey, provider->settings);
  std::vector<AIToolResult>& results = step.response.ToolResults;
  if (!results.empty()) {
    // The first result moves into its own member: results a, b and c become ToolResult a with b
    // and c left in the list.
    step.response.ToolResult = std::move(results.front());
    results.erase(results.begin());
  }
  return step;
}

base::Result<AIChatResponse> Assistant::RejectAITool(std::string conversation_id,
                                               std::string approval_id) {
  auto begun = beginAIToolApproval(conversation_id, approval_id);
  if (!begun) {
    if (base::Is(begun.error(), errAIApprovalExpired)) {
      return expiredAIApprovalResponse(conversation_id);
    }
    return begun.error();
  }
  auto [c, pending] = std::move(*begun);
  AIChatResponse response;
  response.ConversationID = conversation_id;
  {
    std::lock_guard lock(aiMu);
    std::vector<desktopai::ToolCall> plan = pending->plan;
    if (plan.empty()) plan.push_back(pending->call);
    // Each call of the plan gets a tool message under its own ID, because chat models expect every
    // tool call in the transcript to be answered before the next turn.
    for (const desktopai::ToolCall& call : plan) {
      AIToolResult rejected{.Outcome = "rejected", .Name = call.Name, .OK = false,
                            .Output = "rejected by Owner"};
      c->messages.push_back(
          {.Role = "tool", .Content = base::ToJSON(rejected), .ToolCallID = call.ID});
    }
    c->queue.clear();
    c->approved.clear();
    c->busy = false;
    c->phase = "stopped";
    if (c->scope) response.TaskID = c->scope->TaskID;
  }
  emitAIState(c, "stopped", nullptr);
  response.Phase = "stopped";
  response.Message = "Plan rejected. No proposed change was executed.";
  // A failed save does not undo the rejection; it is reported beside the answer.
  if (auto saved = saveAIHistory(c); !saved) {
    response.HistoryError = "Conversation history could not be saved: " + saved.error().Message();
  }
  std::lock_guard lock(aiMu);
  response.HistoryID = c->historyID;
  return response;
}

// Each pass either handles the call at the front of the queue or, with the queue empty, asks the
// model once. The lock is taken for short stretches only and is free while a tool or the model
// runs, so the conversation can be stopped meanwhile and state is read afresh after such waits.
aiStep Assistant::completeAI(std::string_view conversation_id,
                       const std::shared_ptr<aiConversation>& c, const base::SecretBytes& api_key,
                       const AISettings& settings) {
  aiStep step;
  AIChatResponse& answer = step.response;
  answer.ConversationID = std::string(conversation_id);
  std::string phase;  // set by every end without an error
  base::Status& err = step.err;
  const desktopai::Config cfg = settings.ToConfig();
  emitAIState(c, "diagnosing", nullptr);

  for (;;) {
    base::Context conversation_ctx;
    base::WallTime deadline;
    int64_t dispatched = 0;
    bool auto_read = false;
    std::optional<desktopai::ToolCall> next;
    {
      std::lock_guard lock(aiMu);
      conversation_ctx = c->ctx;
      deadline = c->taskDeadline;
      dispatched = c->taskSteps;
      auto_read = c->autoRead;
      // Copied, not removed: the call leaves the queue only after it has run, so an end before
      // that still finds it there and can account for it.
      if (!c->queue.empty()) next = c->queue.front();
    }
    if (auto ended = conversation_ctx.Err()) {
      err = *ended;
      break;
    }
    // The call that would be the 33rd is stopped here, while a moment exactly at the deadline
    // still counts as in time. This end is not an error; calls left in the queue are marked as not
    // dispatched below.
    if (dispatched >= kChatDispatchBudget || core.now() > deadline) {
      answer.Message = std::string(kBudgetSpent);
      phase = "partial";
      emitAIState(c, phase, nullptr);
      break;
    }

    if (next) {
      auto proposal = prepareAIProposal(c, next->ID, next->Name, next->Arguments);
      if (!proposal) {
        err = proposal.error();
        break;
      }
      const std::string digest = callDigest(next->ID, next->Name, next->Arguments);
      const bool on_its_own = auto_read && proposal->Risk == "read";
      bool granted = false;
      {
        std::lock_guard lock(aiMu);
        auto it = c->approved.find(digest);
        if (it != c->approved.end() && it->second > 0) {
          // A grant is used up even when the call could run on its own, so it cannot serve a later
          // identical call.
          it->second--;
          granted = true;
        }
      }
      if (on_its_own || granted) {
        {
          std::lock_guard lock(aiMu);
          // Set just before the run, so it names this call and not an earlier one; the end of the
          // step clears it.
          c->permittedAction = digest;
        }
        auto [encoded, result] = runAITool(c, next->ID, next->Name, next->Arguments);
        answer.ToolResults.push_back(result);
        size_t results = 0;
        {
          std::lock_guard lock(aiMu);
          // The queue may have been emptied while the tool ran without the lock, hence the check
          // before erasing.
          if (!c->queue.empty()) c->queue.erase(c->queue.begin());
          c->messages.push_back({.Role = "tool", .Content = encoded, .ToolCallID = next->ID});
          if (!result.OK && aiRecoverableSnapshotFailure(*next, result)) {
            // The task goes on after such a failure, but its final phase becomes "partial" instead
            // of "completed".
            c->diagnosticWarnings = true;
          }
          results = c->results.size();
        }
        if (result.OK || aiRecoverableSnapshotFailure(*next, result)) continue;
        answer.Message = aiToolFailureMessage(*next, result);
        // With two or more results recorded the phase is "partial", otherwise "failed". An unknown
        // outcome overrides both, since nobody can say whether the action took place.
        phase = results >= 2 ? "partial" : "failed";
        if (result.Outcome == "unknown") phase = "unknown";
        emitAIState(c, phase, nullptr);
        break;
      }

      // The call needs the owner: it and the rest of the queue become the plan.
      auto approval_id = secureDesktopID();
      if (!approval_id) {
        err = approval_id.error();
        break;
      }
      std::vector<desktopai::ToolCall> queued;
      {
        std::lock_guard lock(aiMu);
        queued = c->queue;
      }
      std::vector<AIToolProposal> plan{*proposal};
      // A status is true while all is well, so the loop stops at the first call that cannot be
      // prepared, and no partial plan is shown.
      for (size_t i = 1; i < queued.size() && err; i++) {
        auto other = prepareAIProposal(c, queued[i].ID, queued[i].Name, queued[i].Arguments);
        if (!other) {
          err = other.error();
        } else {
          plan.push_back(std::move(*other));
        }
      }
      if (!err) break;
      AIToolProposal shown = std::move(*proposal);
      shown.Plan = std::move(plan);
      const base::WallTime at = core.now();
      {
        std::lock_guard lock(aiMu);
        // Goes up with each approval asked for in a task; the first one carries 1.
        shown.ScopeVersion = ++c->scopeVersion;
        shown.ApprovalID = *approval_id;
        shown.Deadline = base::FormatRFC3339(at + kChatApprovalLifetime);
        auto pending = std::make_shared<aiPendingTool>();
        pending->approvalID = *approval_id;
        pending->call = queued.front();
        pending->proposal = shown;
        // The whole queue is kept, so approving or rejecting later covers exactly the calls the
        // owner was shown.
        pending->plan = queued;
        pending->expiresAt = at + kChatApprovalLifetime;
        pending->remaining = c->taskDeadline - at;
        c->pending = std::move(pending);
      }
      answer.Proposal = std::move(shown);
      phase = "awaiting_approval";
      emitAIState(c, phase, nullptr);
      break;
    }

    // The queue is empty: ask the model.
    aiTaskFields task;
    std::vector<desktopai::Message> transcript;
    {
      std::lock_guard lock(aiMu);
      task = aiTaskFieldsOf(*c);
      transcript = c->messages;
    }
    const bool bound = task.scope && !task.scope->Device.empty();
    if (bound) {
      // Checked before the model is asked and again after it replies, because the device or its
      // binding can change during that wait.
      if (auto checked = checkAITask(task); !checked) {
        err = checked.error();
        break;
      }
    }
    auto [limited, cancel_limited] = base::WithTimeout(task.ctx, aiModelTimeout);
    // The request ends at whichever comes first: the model timeout, the end of the task budget or
    // the conversation's cancellation.
    auto [model_ctx, cancel_model] =
        withAITaskDeadline(limited, cancel_limited, deadline, core.now());
    aiModelContext context = aiModelMessages(std::move(transcript));
    {
      std::lock_guard lock(aiMu);
      c->timing.ContextBytes = context.bytes;
      c->timing.ContextOmittedBytes = context.omitted;
      c->timing.Active = "model";
    }
    emitAIState(c, "diagnosing", nullptr);
    const base::MonoTime asked = base::MonoClock::now();
    auto reply = desktopai::Client().Complete(model_ctx, base::AsString(api_key),
                                              context.messages, cfg);
    {
      std::lock_guard lock(aiMu);
      c->timing.ModelMS += std::chrono::duration_cast<std::chrono::milliseconds>(
                               base::MonoClock::now() - asked)
                               .count();
      c->timing.ModelCalls++;
      if (reply) c->timing.RedactedFields += reply->Redactions;
      c->timing.Active.clear();
    }
    cancel_model();
    if (!reply) {
      err = reply.error();
      break;
    }
    bool live = false;
    {
      std::lock_guard lock(aiMu);
      auto it = aiConversations.find(std::string(conversation_id));
      // The same ID may by now belong to a newer conversation, so the object itself is compared; a
      // reply to one that was closed or replaced is dropped.
      live = it != aiConversations.end() && it->second == c;
      conversation_ctx = c->ctx;
    }
    if (!live || conversation_ctx.Err()) {
      // A conversation that was removed may have a context that is still live, so cancellation is
      // the error used when the context gives none.
      err = conversation_ctx.Err().value_or(base::ErrCanceled);
      break;
    }
    if (bound) {
      aiTaskFields again;
      {
        std::lock_guard lock(aiMu);
        again = aiTaskFieldsOf(*c);
      }
      if (auto checked = checkAITask(again); !checked) {
        err = checked.error();
        break;
      }
    }
    desktopai::Message said{.ReasoningContent = reply->ReasoningContent,
                            .Role = "assistant",
                            .Content = reply->Content};

    if (!reply->ToolCalls.empty()) {
      if (!bound) {
        chatCallDevice target;
        // Arguments that cannot be read leave the device empty, and the binding below decides
        // about that.
        if (!base::FromJSON(reply->ToolCalls.front().Arguments, target)) target = {};
        auto binding = aiTaskBinding(target.DeviceInstance);
        if (!binding) {
          err = binding.error();
          break;
        }
        std::lock_guard lock(aiMu);
        AITaskScope scope = std::move(*binding);
        scope.TaskID = c->scope ? c->scope->TaskID : std::string();
        scope.ConversationID = std::string(conversation_id);
        c->scope = std::make_shared<const AITaskScope>(std::move(scope));
        c->device = target.DeviceInstance;
      }
      // Every call is checked before the first one is queued, so one bad call rejects the whole
      // reply and nothing of it runs. The breaks leave only this inner loop; the test after it
      // leaves the outer one.
      for (const desktopai::ToolCall& call : reply->ToolCalls) {
        auto built = proposalFor(call.ID, call.Name, call.Arguments);
        if (!built) {
          err = built.error();
          break;
        }
        std::lock_guard lock(aiMu);
        if (auto in_scope = aiCallScope(*c, call.ID, call.Name, call.Arguments); !in_scope) {
          err = in_scope.error();
          break;
        }
        said.ToolCalls.push_back(
            {.ID = call.ID, .Type = "function", .Function = {call.Name, call.Arguments}});
      }
      if (!err) break;
      {
        std::lock_guard lock(aiMu);
        // The message and the queue change under one lock, so each queued call has its request in
        // the transcript. A rejected reply is not added and leaves no unanswered calls.
        c->messages.push_back(std::move(said));
        c->queue = reply->ToolCalls;
      }
      // Overwritten by each later reply, so the answer carries the text of the last one.
      answer.Message = reply->Content;
      continue;
    }

    // The model answered.
    answer.Message = reply->Content;
    {
      std::lock_guard lock(aiMu);
      const bool any = !c->results.empty();
      phase = !any ? "not_dispatched" : c->diagnosticWarnings ? "partial" : "completed";
      // True only when there are results and each is a successful file_write: two writes and one
      // command give false.
      answer.Verified = any && std::all_of(c->results.begin(), c->results.end(),
                                           [](const AIToolResult& r) {
                                             return r.OK && r.Name == "file_write";
                                           });
      if (!any) {
        answer.Message = "No host operation was executed.\n" + answer.Message;
      } else if (!answer.Verified) {
        answer.Message =
            "Tool results are recorded below; business outcome has not been independently "
            "verified.\n" +
            answer.Message;
      }
      c->messages.push_back(std::move(said));
    }
    emitAIState(c, phase, nullptr);
    break;
  }

  // Every end of the step.
  {
    std::lock_guard lock(aiMu);
    c->busy = false;
    c->approved.clear();
    c->permittedAction.clear();
    if (!err) {
      // The later lines win: a step that was stopped after one recorded result ends as "partial",
      // and one stopped with no results as "stopped".
      phase = "failed";
      if (c->ctx.Err()) phase = "stopped";
      if (!c->results.empty()) phase = "partial";
    }
    // A step that waits for approval keeps its queue and pending call, which the approval needs to
    // go on.
    if (phase != "awaiting_approval") {
      // Calls that never ran still get a result and a tool message, so the transcript stays
      // complete for the next prompt.
      for (const desktopai::ToolCall& call : c->queue) {
        AIToolResult left{.ID = secureDesktopID().value_or(""),
                          .Outcome = "not_dispatched",
                          .Error = "Task stopped; remaining action was not executed",
                          .CheckedAt = base::FormatRFC3339Nano(core.now()),
                          .Name = call.Name};
        c->results.push_back(left);
        answer.ToolResults.push_back(left);
        c->messages.push_back({.Role = "tool", .Content = base::ToJSON(left), .ToolCallID = call.ID});
      }
      c->queue.clear();
      c->pending.reset();
    }
    if (c->scope) {
      answer.TaskID = c->scope->TaskID;
      answer.Scope = *c->scope;
    }
    c->timing.Active.clear();
    answer.Timing = c->timing;
    answer.Phase = phase;
  }
  // Sent again now that busy is cleared and the queue is settled, because the states sent inside
  // the loop came before that.
  emitAIState(c, phase, nullptr);
  if (auto saved = saveAIHistory(c); !saved) {
    answer.HistoryError = "Conversation history could not be saved: " + saved.error().Message();
  }
  std::lock_guard lock(aiMu);
  // Read after the save and under the lock, so the answer carries the history ID as it stands once
  // the save is done.
  answer.HistoryID = c->historyID;
  return step;
}

}  // namespace quarrix::desktop
