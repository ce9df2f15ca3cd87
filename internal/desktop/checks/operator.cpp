// Operator mode: one assistant conversation per device, two model turns at
// a time, each turn recorded in its row; the owner's approvals device by
// device; the Chinese status summary and the state derived from the rows.
#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/task_internal.h"

namespace quarrix::desktop {

// Falls back to the raw state when the table has no entry, so "revoked" is shown as it stands
// instead of being lost.
std::string fleetStateLabel(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"completed", "已完成"},      {"awaiting_approval", "等待批准"},
      {"running", "执行中"},        {"not_run", "排队中"},
      {"partial", "部分完成"},      {"unknown", "结果未知"},
      {"not_dispatched", "未执行"}, {"failed", "失败"},
      {"cancelled", "已停止"},      {"stopped", "已停止"},
  };
  for (const auto& [s, label] : kLabels) {
    if (s == state) return std::string(label);
  }
  return std::string(state);
}

// Cuts by UTF-8 characters, not bytes, so a Chinese summary is never split inside a character.
std::string fleetRowSummary(std::string_view text) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); i++) {
    // Continuation bytes have the form 10xxxxxx; skipping them counts each character once, at its
    // lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The old count is compared, so the test hits at the lead byte of character 601: a text of 600
    // characters returns whole, one of 601 keeps its first 600 and gains the note.
    if (points++ == 600) {
      return std::string(text.substr(0, i)) + "…（完整结果见设备报告）";
    }
  }
  return std::string(text);
}

// Keeps the order of arrival: the results already in the row, then the response's single result,
// then its list. When an ID repeats, the first copy stays and the later one is dropped.
std::vector<AIToolResult> mergeFleetToolResults(const std::optional<AIChatResponse>& earlier,
                                                const AIChatResponse& response) {
  std::vector<AIToolResult> out;
  if (earlier) out = earlier->ToolResults;
  auto add = [&](const AIToolResult& r) {
    // Results without an ID can't be told apart, so they are appended even when they look alike.
    if (!r.ID.empty()) {
      for (const AIToolResult& have : out) {
        if (have.ID == r.ID) return;
      }
    }
    out.push_back(r);
  };
  if (response.ToolResult) add(*response.ToolResult);
  for (const AIToolResult& r : response.ToolResults) add(r);
  return out;
}

// Rebuilds the summary text and derives the task's state from the row states; the caller holds
// core.mu. A true return asks the caller to start the model summary, and summaryStarted lets that
// happen once per task.
bool summarizeFleetOperatorsLocked(FleetTask& job) {
  FleetReview& view = job.view;
  size_t completed = 0, awaiting = 0, pending = 0, other = 0;
  for (const FleetReviewDevice& row : view.rows()) {
    const std::string& s = row.Report.State;
    if (s == "completed") {
      completed++;
    } else if (s == "awaiting_approval") {
      awaiting++;
    } else if (s == "not_run" || s == "running") {
      pending++;
    } else {
      // Failed, cancelled, not dispatched and unrecognised states all land here, so the four
      // counts add up to the number of rows.
      other++;
    }
  }
  // The fixed text takes 69 bytes in UTF-8, leaving 90 for the five counts and one for the
  // terminator. A longer text needs a larger buffer, since snprintf cuts silently.
  char head[160];
  std::snprintf(head, sizeof head, "共 %zu 台：完成 %zu，等待批准 %zu，执行或排队 %zu，未完成 %zu。",
                view.rows().size(), completed, awaiting, pending, other);
  std::string text = head;
  for (const FleetReviewDevice& row : view.rows()) {
    text += "\n" + row.Name + " [" + fleetStateLabel(row.Report.State) +
            "]：" + fleetRowSummary(row.Report.Summary);
  }
  view.Summary = std::move(text);
  // These two states are final: the text above is still refreshed, but later row changes can't
  // revive the task or start a summary.
  if (view.State == "cancelled" || view.State == "revoked") return false;
  // Pending work outranks approvals: with one row running and one awaiting approval the task is
  // still "running".
  if (pending > 0) {
    view.State = "running";
  } else if (awaiting > 0) {
    view.State = "awaiting_approval";
  } else {
    const size_t n = view.rows().size();
    // With three rows, three completed give "completed", two give "partial" and none gives
    // "failed".
    view.State = completed == n ? "completed" : completed == 0 ? "failed" : "partial";
  }
  bool start = false;
  if (pending == 0 && awaiting == 0 && !job.summaryStarted) {
    job.summaryStarted = true;
    view.SummaryState = "running";
    start = true;
  }
  // Overrides the state derived above until summarizeFleetModel stores another SummaryState and
  // settles the rows again.
  if (view.SummaryState == "running") view.State = "summarizing";
  return start;
}

// Rows that already ended keep their state and report. The caller holds core.mu.
void cancelFleetOperatorViewLocked(FleetTask& job) {
  FleetReview& view = job.view;
  if (view.Mode != "operator" && view.Mode != "investigate") return;
  for (FleetReviewDevice& row : view.rows()) {
    std::string& s = row.Report.State;
    if (s == "not_run") {
      // A queued row never began, so it is told apart from one stopped midway, which becomes
      // "cancelled".
      s = "not_dispatched";
    } else if (s == "running" || s == "awaiting_approval") {
      s = "cancelled";
    } else {
      continue;
    }
    row.Report.Summary = std::string(kFleetStopText);
    // Without its proposal the row can no longer match an approval in ResolveFleetApproval.
    if (row.Task) row.Task->Proposal.reset();
  }
  summarizeFleetOperatorsLocked(job);
}

void Checks::markFleetStoppedLocked(FleetTask& job) { cancelFleetOperatorViewLocked(job); }

// Called with core.mu held. summarizeFleetModel takes that lock itself, so it is handed to
// spawnFleet instead of being called here.
void Checks::settleFleetOperatorsLocked(const std::shared_ptr<FleetTask>& job) {
  if (summarizeFleetOperatorsLocked(*job)) {
    spawnFleet([this, job] { summarizeFleetModel(job); });
  }
}

// Two workers draw row numbers from one atomic counter, so each row is taken once and a slow
// device holds up only its own worker. The same number indexes policies and view rows, which must
// stay in the same order.
void Checks::runFleetOperators(const base::Context& ctx, const std::shared_ptr<FleetTask>& job) {
  const size_t n = job->policies.size();
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < n;) {
      if (ctx.Done()) return;
      auto id = secureDesktopID();
      if (!id) {
        finishFleetOperator(job, i, id.error(), {});
        continue;
      }
      {
        std::lock_guard lock(core.mu);
        // The ID was made without the lock, so the task may have been replaced or stopped
        // meanwhile; the worker then leaves its row untouched.
        if (fleetReview != job || ctx.Done()) return;
        job->conversations.push_back(*id);
        FleetReviewDevice& row = job->view.rows()[i];
        row.Report.State = "running";
        // The row gets its conversation and scope before the turn starts, so withFleetOperatorSlot
        // can still find them when the turn fails with an empty response.
        row.Task = AIChatResponse{};
        row.Task->ConversationID = *id;
        row.Task->Scope = row.Scope;
        row.Task->Phase = "diagnosing";
      }
      const CheckPolicy& policy = job->policies[i];
      withFleetOperatorSlot(ctx, job, i, [&]() -> aiStep {
        // Checked once the slot is held, not before the wait, because the binding may change while
        // the row queues.
        if (auto bound = checkPolicyBinding(policy); !bound) return {{}, bound.error()};
        return assistant.aiChatForDeviceContext(ctx, *id, policy.Instance,
                                                job->view.Instruction);
      });
    }
  };
  {
    // Both threads join at the closing brace, so the counter and the other locals they use by
    // reference outlive them.
    std::jthread a(worker), b(worker);
  }
  std::lock_guard lock(core.mu);
  if (fleetReview == job) settleFleetOperatorsLocked(job);
}

// Runs one turn under a slot and records its outcome in the row. If the context ends during the
// wait, the turn is never called and the row gets the context's error, or a cancel error if there
// is none.
void Checks::withFleetOperatorSlot(const base::Context& ctx, const std::shared_ptr<FleetTask>& job,
                                   size_t row, const std::function<aiStep()>& turn) {
  if (!job->slots->acquire(ctx)) {
    finishFleetOperator(job, row, ctx.Err().value_or(base::ErrCanceled), {});
    return;
  }
  aiStep step = turn();
  // A failed step may name no conversation. Taking it from the row keeps the row's task through
  // finishFleetOperator and lets the conversation be reset below.
  if (step.response.ConversationID.empty()) {
    std::lock_guard lock(core.mu);
    const FleetReviewDevice& r = job->view.rows()[row];
    if (r.Task) {
      step.response.ConversationID = r.Task->ConversationID;
      step.response.Scope = r.Task->Scope;
    }
  }
  job->slots->release();
  // Both values are read here because the response is moved away in the call to
  // finishFleetOperator.
  const std::string conversation = step.response.ConversationID;
  const bool proposal = step.response.Proposal.has_value();
  finishFleetOperator(job, row, step.err, std::move(step.response));
  // A conversation with a pending proposal stays open for the approval.
  if (!conversation.empty() && (!proposal || ctx.Done())) {
    assistant.ResetAIConversation(conversation);
  }
}

// Records a turn's outcome in its row, then settles the task. The later checks win: the response's
// phase gives way to a failure or a pending approval, and a stopped task overrides them all. An
// outcome for a replaced task is dropped.
void Checks::finishFleetOperator(const std::shared_ptr<FleetTask>& job, size_t index,
                                 const base::Status& err, AIChatResponse response) {
  std::lock_guard lock(core.mu);
  if (fleetReview != job) return;
  FleetReviewDevice& row = job->view.rows()[index];
  // Copied before the response is moved into the row.
  const bool has_proposal = response.Proposal.has_value();
  const std::string message = response.Message;
  const std::string phase = response.Phase;
  if (!response.ConversationID.empty()) {
    if (row.Task) {
      // The response replaces the row's task whole, so results of earlier turns must be merged in
      // first or they would be lost.
      response.ToolResults = mergeFleetToolResults(row.Task, response);
    } else if (response.ToolResult) {
      response.ToolResults.insert(response.ToolResults.begin(), *response.ToolResult);
    }
    // The single result is already in the list by now; keeping it here too would make a later
    // merge see it twice.
    response.ToolResult.reset();
    row.Task = std::move(response);
  }
  row.Report.Summary = message;
  row.Report.State = phase;
  // A status converts to false when it holds an error, so this is the failure branch.
  if (!err) {
    row.Report.State = "failed";
    row.Report.Code = "operator_failed";
    row.Report.Summary = std::string(kFleetOperatorFailed);
  }
  if (has_proposal && err) row.Report.State = "awaiting_approval";
  if (row.Report.State.empty()) row.Report.State = "not_dispatched";
  // Comes last so that a turn finishing after the stop can't show as completed or leave an
  // approval open.
  if (job->ctx.Done()) {
    row.Report.State = "cancelled";
    if (row.Task) row.Task->Proposal.reset();
  }
  settleFleetOperatorsLocked(job);
}

// Uses up the approval under the lock, then carries out the decision on another thread. The
// returned copy therefore shows the row as running, not the outcome.
base::Result<FleetReview> Checks::ResolveFleetApproval(std::string task_id, std::string instance,
                                                       std::string approval_id, bool approve,
                                                       bool whole_plan) {
  std::shared_ptr<FleetTask> job;
  size_t index = 0;
  std::string conversation;
  FleetReview copy;
  {
    std::lock_guard lock(core.mu);
    if (!fleetReview || fleetReview->view.ID != task_id || fleetReview->view.Mode != "operator" ||
        !fleetReview->started || fleetReview->ctx.Done() ||
        (fleetReview->view.State != "running" &&
         fleetReview->view.State != "awaiting_approval")) {
      return base::Error("全局任务已停止或失效，请重新下达任务");
    }
    job = fleetReview;
    std::vector<FleetReviewDevice>& rows = job->view.rows();
    while (index < rows.size() && rows[index].Instance != instance) index++;
    if (index == rows.size()) return base::Error("device outside approved fleet scope");
    FleetReviewDevice& row = rows[index];
    // State, proposal and approval ID must all match. A second click with the same ID finds the
    // row running without a proposal and is refused.
    if (row.Report.State != "awaiting_approval" || !row.Task || !row.Task->Proposal ||
        row.Task->Proposal->ApprovalID != approval_id) {
      return base::Error("approval expired, consumed or outside this device");
    }
    row.Report.State = "running";
    row.Task->Proposal.reset();
    conversation = row.Task->ConversationID;
    // The row now counts as pending, so this refreshes the task's state without starting the
    // summary.
    settleFleetOperatorsLocked(job);
    copy = job->view;
  }
  repairFleetReview(copy);
  const base::Context ctx = job->ctx;
  const CheckPolicy policy = job->policies[index];
  // Captured by value, since this method returns before the work is done. The inner lambda may use
  // references because withFleetOperatorSlot calls it before returning.
  spawnFleet([this, ctx, job, index, policy, conversation, approval_id, approve, whole_plan] {
    withFleetOperatorSlot(ctx, job, index, [&]() -> aiStep {
      if (auto bound = checkPolicyBinding(policy); !bound) return {{}, bound.error()};
      if (approve) return assistant.approveAITool(conversation, approval_id, whole_plan);
      // A rejection also yields a response, so it passes through the same slot and row update as
      // an approved step.
      auto rejected = assistant.RejectAITool(conversation, approval_id);
      if (!rejected) return {{}, rejected.error()};
      return {std::move(*rejected), base::Ok()};
    });
  });
  return copy;
}

}  // namespace quarrix::desktop
