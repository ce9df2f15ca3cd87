// The live assistant conversations: the table, the phase reports and the
// small operations that cancel, reset or bound them.
#include "internal/desktop/assistant/internal.h"

namespace quarrix::desktop {

// Cancels the device's conversations and removes them from the table, without reporting a phase.
// StopAIForDevice instead keeps the entries and reports them as stopped.
base::Status Assistant::CancelAIForDevice(std::string instance) {
  if (instance.empty()) return base::Error("AI cancellation requires an exact device");
  std::lock_guard lock(aiMu);
  for (auto it = aiConversations.begin(); it != aiConversations.end();) {
    if (it->second->device == instance) {
      it->second->cancel();
      // erase returns the next entry, so the loop must not advance again on this branch.
      it = aiConversations.erase(it);
    } else {
      ++it;
    }
  }
  return base::Ok();
}

// Works in two steps: under aiMu it cancels and tidies the device's conversations, then it reports
// each one after the lock is released. The shared pointers gathered in stopped keep the
// conversations alive between the two, even if another call erases them from the table.
base::Status Assistant::StopAIForDevice(std::string instance) {
  if (instance.empty()) return base::Error("exact device required");
  std::vector<std::shared_ptr<aiConversation>> stopped;
  {
    std::lock_guard lock(aiMu);
    for (auto& [id, c] : aiConversations) {
      if (c->device != instance) continue;
      c->cancel();
      // A running step sees the cancellation and ends itself; it owns the
      // queue and approvals until then.
      if (!c->busy) {
        // Each queued call gets a tool message under its own ID before the queue is cleared, so
        // the transcript shows it was not dispatched rather than leaving it unanswered.
        for (const desktopai::ToolCall& call : c->queue) {
          AIToolResult result{.Outcome = "not_dispatched", .Error = "Stopped by Owner",
                              .Name = call.Name};
          c->messages.push_back(
              {.Role = "tool", .Content = base::ToJSON(result), .ToolCallID = call.ID});
        }
        c->queue.clear();
        c->pending.reset();
        c->approved.clear();
      }
      // Busy conversations are added too, so their stopped phase may be reported while the step is
      // still winding down.
      stopped.push_back(c);
    }
  }
  // emitAIState locks aiMu itself, so it has to run outside the block above.
  for (const auto& c : stopped) emitAIState(c, "stopped", nullptr);
  return base::Ok();
}

// An invalid or unknown ID is ignored, and no phase is reported.
void Assistant::ResetAIConversation(std::string conversation_id) {
  if (!validDesktopID(conversation_id)) return;
  std::lock_guard lock(aiMu);
  auto it = aiConversations.find(conversation_id);
  if (it == aiConversations.end()) return;
  it->second->cancel();
  aiConversations.erase(it);
}

// Copies the state out under the lock, so the caller holds no reference into the table. On false
// the output arguments are left untouched.
bool Assistant::aiConversationState(std::string_view conversation_id, std::string& phase,
                                    AITiming& timing, std::vector<AIToolResult>& results) {
  std::lock_guard lock(aiMu);
  auto it = aiConversations.find(std::string(conversation_id));
  if (it == aiConversations.end()) return false;
  phase = it->second->phase;
  timing = it->second->timing;
  results = it->second->results;
  return true;
}

bool Assistant::conversationsBusy() {
  std::lock_guard lock(aiMu);
  for (const auto& [id, conversation] : aiConversations) {
    // A pending entry counts as busy even when no step is running.
    if (conversation->busy || conversation->pending) return true;
  }
  return false;
}

void Assistant::invalidateAIRequests() {
  // Called before aiMu is taken, so the hook does not run with the lock held.
  if (core.hooks().invalidateChecks) core.hooks().invalidateChecks(core.app(), std::string());
  std::lock_guard lock(aiMu);
  for (auto& [id, conversation] : aiConversations) conversation->cancel();
  if (aiProbeCancel) {
    aiProbeCancel();
    // Emptied after use so that a later invalidation does not call the same cancel function again.
    aiProbeCancel = {};
  }
  aiConversations.clear();
}

// Records the phase and any result under aiMu and builds the response from that same moment, then
// sends it with the lock released. The caller must not hold aiMu. A null result means only the
// phase changes.
void Assistant::emitAIState(const std::shared_ptr<aiConversation>& conversation, std::string_view phase,
                      const AIToolResult* result) {
  AIChatResponse response;
  std::string device;
  {
    std::lock_guard lock(aiMu);
    conversation->phase = std::string(phase);
    if (result) conversation->results.push_back(*result);
    response.ConversationID = conversation->id;
    response.Phase = conversation->phase;
    response.Timing = conversation->timing;
    if (conversation->scope) {
      response.TaskID = conversation->scope->TaskID;
      response.Scope = *conversation->scope;
    }
    if (result) response.ToolResult = *result;
    device = conversation->device;
  }
  // The conversation is already updated by now, so skipping the event loses no state.
  if (!core.aiEventsWanted()) return;
  auto encoded = base::ParseJSON(base::ToJSON(response));
  if (!encoded) return;
  core.emitAIProgress({.Instance = std::move(device), .Response = std::move(*encoded)});
}

// The device an AI call's arguments name, read as the model client's own
// decoder would: unknown members allowed, names matched ignoring case.
struct aiCallTarget {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &aiCallTarget::DeviceInstance));
  }
};

// A conversation without a device accepts any target. Otherwise the arguments must name exactly
// its device: for device "a", {"device_instance":"b"} is refused, and so is {"path":"x"}, because
// the target stays empty.
base::Status aiCallScope(const aiConversation& conversation, std::string_view,
                         std::string_view, std::string_view arguments) {
  if (conversation.device.empty()) return base::Ok();
  aiCallTarget target;
  if (!base::FromJSON(arguments, target) || target.DeviceInstance != conversation.device) {
    return base::Error("AI tool target is outside this conversation's device");
  }
  return base::Ok();
}

Assistant::Assistant(Core& c, Workspace& w, Host& h, const AppOptions& opts)
    : core(c),
      workspace(w),
      host(h),
      aiWatchdogTick(opts.aiWatchdogTick),
      aiFileReadTimeout(opts.aiFileReadTimeout),
      aiFileWriteTimeout(opts.aiFileWriteTimeout),
      aiProbeTimeout(opts.aiProbeTimeout) {}

// Only signals cancellation; the entries stay in the table, whereas invalidateAIRequests also
// clears it.
void Assistant::cancelAll() {
  std::lock_guard lock(aiMu);
  for (auto& [id, conversation] : aiConversations) conversation->cancel();
}

}  // namespace quarrix::desktop
