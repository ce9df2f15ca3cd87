// Evidence collection of one round: device probes as fixed read-only tool
// calls with two device workers, then the public advisory lookups.
#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/base/json.h"
#include "internal/desktop/investigations/internal.h"
#include "internal/desktop/investigations/investigations.h"

namespace quarrix::desktop {
namespace {

using investigation::lower;
using investigation::upper;

// Kept as the Text of a failed advisory item, so a refused query still leaves a record.
constexpr std::string_view kAdvisoryOutOfScope = "公开查询词未通过任务范围检查；未发送网络请求。";
constexpr std::string_view kBlockedGap =
    "：连接、身份或授权未就绪，已停止该设备本轮其余探针；保留已取得的证据，未自动改换身份或入口。";

// The members of a tool output the evidence text reads.
struct hostCommandOutput {
  // Lets an output with further members still decode, since only these two are read.
  static constexpr bool kJSONAllowUnknown = true;
  std::string Stdout;
  bool Truncated = false;
  static constexpr auto Fields() {
    return base::FieldList(base::J("stdout", &hostCommandOutput::Stdout),
                           base::J("truncated", &hostCommandOutput::Truncated));
  }
};

// The arguments of host_snapshot.
struct snapshotArgs {
  std::string DeviceInstance;
  std::string Platform;
  std::string Section;
  static constexpr auto Fields() {
    using base::J;
    using A = snapshotArgs;
    return base::FieldList(J("device_instance", &A::DeviceInstance), J("platform", &A::Platform),
                           J("section", &A::Section));
  }
};

}  // namespace

// Output that does not decode, or whose stdout is empty, is kept raw, so a failure message still
// becomes evidence. The truncation marker goes on before the cut and counts toward the limit.
std::string investigationEvidenceText(std::string_view output) {
  hostCommandOutput out;
  std::string text;
  if (base::FromJSON(output, out) && !out.Stdout.empty()) {
    text = std::move(out.Stdout);
    if (out.Truncated) text += "\n[collector output truncated]";
  } else {
    text = std::string(output);
  }
  return investigationText(text, kInvestigationEvidenceTextLimit);
}

// Case-blind substring match. The "investigation scope changed" failure of
// collectInvestigationCheck matches "scope changed" and so blocks the device, while its
// "investigation may only dispatch fixed read probes" matches no word and does not.
bool investigationTransportFailure(std::string_view error) {
  const std::string e = lower(error);
  for (std::string_view word :
       {"deadline", "timed out", "connection", "relay", "handshake", "authentication",
        "authorization", "identity", "scope changed", "provider changed", "access denied",
        "permission denied", "eof"}) {
    if (e.find(word) != std::string::npos) return true;
  }
  return false;
}

// Device names are tested first, so a name is refused even when the instruction mentions it. With
// device "web-1" and the instruction "check openssl on web-1", "OpenSSL" passes and "WEB-1" does
// not.
bool advisoryInScope(std::string_view query, std::string_view instruction,
                     const std::vector<FleetReviewDevice>& devices) {
  const std::string q = lower(query);
  for (const FleetReviewDevice& d : devices) {
    if (lower(d.Name) == q || lower(d.Instance) == q) return false;
  }
  if (cveIdentifier(upper(query))) return true;
  return lower(instruction).find(q) != std::string::npos;
}

void Investigations::collectInvestigationBatch(const base::Context& ctx,
                                               const std::shared_ptr<FleetTask>& job,
                                               const std::vector<fleetInvestigationCheck>& batch) {
  const size_t n = job->policies.size();
  // Hands each device index to one worker, so the checks of one device run in batch order and
  // never side by side. With three devices the workers take 0 and 1, and whichever ends first
  // takes 2.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < n;) {
      const std::string& instance = job->policies[i].Instance;
      for (const fleetInvestigationCheck& check : batch) {
        {
          // Held for the lookup alone, because collectInvestigationCheck takes the same lock. The
          // break ends this device's checks, and the worker moves on to the next device.
          std::lock_guard lock(core.mu);
          if (job->investigationBlocked.contains(instance)) break;
        }
        // Once the context has ended the loops run out without starting another probe.
        if (check.Instance != instance || check.Kind == "advisory" || ctx.Done()) continue;
        collectInvestigationCheck(ctx, job, i, check);
      }
    }
  };
  {
    // The jthread destructors join at the end of this block, so the advisory lookups start after
    // both workers have finished with the locals they capture by reference.
    std::jthread a(worker), b(worker);
  }

  std::string instruction;
  std::vector<FleetReviewDevice> devices;
  for (const fleetInvestigationCheck& check : batch) {
    if (check.Kind != "advisory") continue;
    if (ctx.Done()) return;
    // An empty list means nothing has been copied yet. The copies let the scope test and the
    // lookup run without holding core.mu.
    if (devices.empty()) {
      std::lock_guard lock(core.mu);
      if (!checks.fleetCurrentLocked(job)) return;
      instruction = job->view.Instruction;
      devices = job->view.rows();
    }
    FleetEvidence ev;
    if (advisoryInScope(check.Query, instruction, devices)) {
      ev = readPublicAdvisory(ctx, check.Query, advisories);
    } else {
      // With OK false, validateFleetFindings will not accept this item as a citation.
      ev = FleetEvidence{.ID = secureDesktopID().value_or(""),
                         .Kind = "advisory",
                         .Query = check.Query,
                         .CheckedAt = base::FormatRFC3339(core.now()),
                         .OK = false,
                         .Text = std::string(kAdvisoryOutOfScope)};
    }
    std::lock_guard lock(core.mu);
    // The task may have ended or been replaced during the lookup; the answer is then dropped.
    if (!checks.fleetCurrentLocked(job)) return;
    FleetInvestigation& inv = *job->view.Investigation;
    if (!inv.Evidence) inv.Evidence.emplace();
    inv.Evidence->push_back(std::move(ev));
  }
}

// The index i picks both the policy and the device row, so the two lists must keep the same order.
// The first step that fails fills failure and the later ones are skipped, yet the check still ends
// as a tool result and an evidence item while the task is current.
void Investigations::collectInvestigationCheck(const base::Context& ctx,
                                               const std::shared_ptr<FleetTask>& job, size_t i,
                                               const fleetInvestigationCheck& check) {
  FleetReviewDevice device;
  std::string task_id;
  {
    std::lock_guard lock(core.mu);
    if (!checks.fleetCurrentLocked(job) || !job->view.Investigation) return;
    device = job->view.rows()[i];
    task_id = job->view.ID;
  }
  const CheckPolicy& policy = job->policies[i];

  AIToolResult result;
  std::optional<std::string> failure;
  AITaskScope scope;
  // The binding is read again for every probe and must equal the one in the policy, so a device
  // whose binding has changed gets no call.
  if (auto bound = assistant.aiTaskBinding(device.Instance); !bound) {
    failure = bound.error().Message();
  } else if (bound->Binding != policy.Binding) {
    failure = "investigation scope changed";
  } else {
    scope = std::move(*bound);
  }
  std::string call_id;
  if (!failure) {
    auto id = secureDesktopID();
    if (!id) {
      failure = id.error().Message();
    } else {
      call_id = std::move(*id);
    }
  }
  if (!failure) {
    scope.TaskID = task_id;
    scope.ConversationID = call_id;
    // A one-probe conversation: never entered among the assistant's, so
    // nothing but this probe ever sees it.
    auto conversation = std::make_shared<aiConversation>();
    conversation->id = call_id;
    conversation->device = device.Instance;
    conversation->scope = std::make_shared<const AITaskScope>(scope);
    conversation->ctx = ctx;
    conversation->providerBinding = policy.ProviderBinding;
    conversation->taskDeadline = core.now() + limits.probe;

    std::string tool, args;
    if (check.Kind == "snapshot") {
      tool = "host_snapshot";
      args = base::ToJSON(snapshotArgs{device.Instance, scope.Platform, check.Section});
    } else {
      tool = "host_probe";
      args = base::ToJSON(
          softwareProbeArgs{device.Instance, scope.Platform, check.Query, check.Layer});
    }
    auto proposal = assistant.prepareAIProposal(conversation, call_id, tool, args);
    if (!proposal) {
      // The risk comes from the prepared proposal, and anything but "read" stops here, before an
      // action is permitted.
      failure = proposal.error().Message();
    } else if (proposal->Risk != "read") {
      failure = "investigation may only dispatch fixed read probes";
    } else {
      // The permission covers this exact id, tool and argument text, so runAITool must get the
      // same three values.
      conversation->permittedAction = callDigest(call_id, tool, args);
      result = assistant.runAITool(conversation, call_id, tool, args).second;
      // An unknown outcome is tested before OK, so it is reported as unknown whatever OK says.
      const std::string phase = result.Outcome == "unknown" ? "unknown"
                                : result.OK                 ? "completed"
                                                            : "failed";
      assistant.emitAIState(conversation, phase, &result);
    }
  }
  if (failure) {
    // The message goes in twice: Error feeds the transport test below and Output becomes the
    // evidence text.
    result = AIToolResult{.Outcome = "not_dispatched",
                          .Error = *failure,
                          .CheckedAt = base::FormatRFC3339(core.now()),
                          .Name = "host_probe",
                          .OK = false,
                          .Output = *failure};
  }
  // Findings cite evidence by ID, and the not_dispatched result above has none of its own.
  if (result.ID.empty()) result.ID = secureDesktopID().value_or("");

  // Truncated measures the whole Output, not the stdout taken from it: 24577 bytes set it even if
  // the stdout is shorter. investigationCoverage then leaves the item "unknown".
  FleetEvidence ev{.ID = result.ID,
                   .Instance = device.Instance,
                   .Kind = check.Kind,
                   .Query = check.Query,
                   .Layer = check.Layer,
                   .CheckedAt = result.CheckedAt,
                   .OK = result.OK,
                   .Text = investigationEvidenceText(result.Output),
                   .Truncated = result.Output.size() > kInvestigationEvidenceTextLimit};

  std::lock_guard lock(core.mu);
  // The probe ran without the lock, so the task is checked again and a late result is discarded.
  if (!checks.fleetCurrentLocked(job) || !job->view.Investigation) return;
  FleetInvestigation& inv = *job->view.Investigation;
  if (!inv.Unknowns) inv.Unknowns.emplace();
  if (!inv.Evidence) inv.Evidence.emplace();
  FleetReviewDevice& row = job->view.rows()[i];
  // collectInvestigationBatch reads this set before the device's next check, which is how one lost
  // connection ends its remaining probes. A result that is OK never blocks, whatever its text.
  if (!result.OK && investigationTransportFailure(result.Error)) {
    job->investigationBlocked.insert(row.Instance);
    const std::string gap = row.Name + std::string(kBlockedGap);
    job->investigationGaps.push_back(gap);
    inv.Unknowns->push_back(gap);
  }
  // The first result opens the row's task and lends it its ID; later results append to the same
  // task.
  if (!row.Task) {
    row.Task.emplace();
    row.Task->ConversationID = result.ID;
    row.Task->Scope = row.Scope;
    row.Task->Phase = "diagnosing";
  }
  row.Task->ToolResults.push_back(result);
  row.Task->Timing.ToolMS += result.DurationMS;
  row.Report.State = "running";
  row.Report.CheckedAt = result.CheckedAt;
  // The fixed text takes 40 bytes and the two numbers at most 20 each, so 81 bytes with the
  // terminator fit and no character is cut in half.
  char summary[96];
  std::snprintf(summary, sizeof summary, "调查第 %lld 轮，已返回 %zu 项证据。",
                static_cast<long long>(inv.Round), row.Task->ToolResults.size());
  row.Report.Summary = summary;
  inv.Evidence->push_back(std::move(ev));
}

}  // namespace quarrix::desktop
