/*
 * Saves, deletes, lists and invalidates check policies, keeping the configuration in step with the
 * reports, running checks and next run times held in memory. Changes go through core.updateConfig:
 * its first callback edits the next configuration or refuses, and settled then adjusts the maps in
 * memory. Saving stores the device and provider bindings the owner approved, and
 * checkPolicyBinding later compares them with the current ones. Invalidation marks a policy
 * "scope_changed", which that comparison refuses until the policy is saved again.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/internal.h"

namespace quarrix::desktop {
namespace {

// Tells updateConfig that nothing is to be written.
constinit const base::Error errNothingToWrite{base::Sentinel{}, "no check changed"};

}  // namespace

// The time and code stay empty, so a fresh status claims no run and no refusal.
CheckStatus initialCheckStatus(const CheckPolicy& policy) {
  return {.PolicyID = policy.ID,
          .Instance = policy.Instance,
          .State = "not_run",
          .Resource = "unknown",
          .Security = "unknown"};
}

// checkPolicyBinding looks for this exact code, so the two must change together.
CheckStatus invalidatedCheckStatus(const CheckPolicy& policy) {
  CheckStatus s = initialCheckStatus(policy);
  s.State = "paused";
  s.Code = "scope_changed";
  return s;
}

// Compares what would be stored, so a member that isn't encoded can't make two policies differ.
bool sameCheckPolicy(const CheckPolicy& a, const CheckPolicy& b) {
  return base::ToJSON(a) == base::ToJSON(b);
}

base::Status Checks::SaveCheckPolicy(CheckPolicy policy, bool approved) {
  if (!approved) {
    return base::Error("approve the displayed read-only schedule and model export scope first");
  }
  // An empty ID means a new policy; a given one replaces the policy saved under it.
  if (policy.ID.empty()) policy.ID = TRY(secureDesktopID());
  // Refuses a bad policy before any binding is looked up. The check inside the update runs again
  // with the other policies beside it.
  TRY(validateCheckPolicies({policy}));
  // Both take the main lock themselves.
  AITaskScope scope = TRY(assistant.aiTaskBinding(policy.Instance));
  // Both bindings are read at the time of approval, so whatever the caller put in these fields is
  // overwritten.
  aiProvider provider = TRY(assistant.aiProviderSnapshot(policy.Instance));
  policy.Binding = scope.Binding;
  policy.ProviderBinding = provider.binding;

  return core.updateConfig(
      [&](DesktopConfig& next) -> base::Status {
        // An edited policy keeps its place in the list, which is also the order GetChecks shows.
        auto same = std::find_if(next.Checks.begin(), next.Checks.end(),
                                 [&](const CheckPolicy& p) { return p.ID == policy.ID; });
        if (same != next.Checks.end()) {
          *same = policy;
        } else {
          next.Checks.push_back(policy);
        }
        TRY(validateCheckPolicies(next.Checks));
        // Starting over from the initial status also clears "scope_changed", which is how a new
        // approval lifts an invalidation.
        next.CheckStates[policy.ID] = initialCheckStatus(policy);
        return base::Ok();
      },
      {.settled =
           [&](DesktopConfig&, const base::Status&) {
             checkReports.erase(policy.ID);
             // The run's own end finds the policy changed and stores nothing.
             if (auto r = checkRunning.find(policy.ID); r != checkRunning.end()) r->second();
             // Counts from the save, not from the last run: a 30 minute policy saved at 10:00 is
             // next due at 10:30.
             checkNext[policy.ID] = core.now() + std::chrono::minutes(policy.IntervalMinutes);
           }});
}

// Removes the policy with its status, report and next run time. An unknown ID is refused before
// anything is erased.
base::Status Checks::DeleteCheckPolicy(std::string policy_id) {
  return core.updateConfig(
      [&](DesktopConfig& next) -> base::Status {
        auto gone = std::remove_if(next.Checks.begin(), next.Checks.end(),
                                   [&](const CheckPolicy& p) { return p.ID == policy_id; });
        if (gone == next.Checks.end()) return base::Error("check not found");
        next.Checks.erase(gone, next.Checks.end());
        next.CheckStates.erase(policy_id);
        return base::Ok();
      },
      {.settled =
           [&](DesktopConfig&, const base::Status&) {
             // Calls the run's cancel function but leaves its checkRunning entry in place.
             if (auto r = checkRunning.find(policy_id); r != checkRunning.end()) r->second();
             checkReports.erase(policy_id);
             checkNext.erase(policy_id);
           }});
}

// Builds the whole view under one lock, so policies, statuses and reports belong to the same
// moment. Statuses match policies by position, while reports may be fewer and are matched by ID.
ChecksView Checks::GetChecks() {
  ChecksView view;
  std::lock_guard lock(core.mu);
  for (const CheckPolicy& p : core.config.Checks) {
    view.Policies->push_back(p);
    auto stored = core.config.CheckStates.find(p.ID);
    CheckStatus s =
        stored != core.config.CheckStates.end() ? stored->second : initialCheckStatus(p);
    // Changes only the copy; the stored status still tells how the last run ended.
    if (checkRunning.contains(p.ID)) s.State = "running";
    view.Statuses->push_back(std::move(s));
    if (auto r = checkReports.find(p.ID); r != checkReports.end()) {
      view.Reports->push_back(r->second);
    }
  }
  return view;
}

// Passes only if the policy wasn't invalidated and both bindings equal the approved ones. The lock
// covers just the status lookup, because the assistant calls around it take the main lock
// themselves.
base::Result<AITaskScope> Checks::checkPolicyBinding(const CheckPolicy& policy) {
  AITaskScope scope = TRY(assistant.aiTaskBinding(policy.Instance));
  {
    std::lock_guard lock(core.mu);
    auto stored = core.config.CheckStates.find(policy.ID);
    if (stored != core.config.CheckStates.end() && stored->second.Code == "scope_changed") {
      return base::Error("reapprove changed check scope");
    }
  }
  if (scope.Binding != policy.Binding) {
    return base::Error("check scope or provider changed; approve policy again");
  }
  // A failed lookup isn't returned as an error: it counts as "unavailable" and passes only for a
  // policy bound to that same word.
  base::Result<aiProvider> provider = assistant.aiProviderSnapshot(policy.Instance);
  const std::string binding = provider ? provider->binding : "unavailable";
  if (binding != policy.ProviderBinding) {
    return base::Error("check scope or provider changed; approve policy again");
  }
  // The caller gets the device scope alone, not tied to a task or conversation.
  scope.TaskID.clear();
  scope.ConversationID.clear();
  return scope;
}

// An empty instance matches every policy; otherwise only those of that device are paused.
void Checks::invalidateChecks(const std::string& instance) {
  // A fleet task covering the device is revoked before its checks pause.
  invalidateFleetReview(instance);
  // Nothing matched, or the write failed: memory keeps the paused statuses
  // either way, and invalidation has nobody to report to.
  (void)core.updateConfig(
      [&](DesktopConfig& next) -> base::Status {
        bool matched = false;
        for (const CheckPolicy& p : next.Checks) {
          if (!instance.empty() && p.Instance != instance) continue;
          matched = true;
          next.CheckStates[p.ID] = invalidatedCheckStatus(p);
        }
        if (!matched) return errNothingToWrite;
        return base::Ok();
      },
      {.settled =
           [&](DesktopConfig& next, const base::Status&) {
             for (const CheckPolicy& p : next.Checks) {
               if (!instance.empty() && p.Instance != instance) continue;
               // A running check is cancelled and its report dropped, so no result from the old
               // scope stays on show.
               if (auto r = checkRunning.find(p.ID); r != checkRunning.end()) r->second();
               checkReports.erase(p.ID);
             }
           },
       .keepOnFailure = true});
}

}  // namespace quarrix::desktop
