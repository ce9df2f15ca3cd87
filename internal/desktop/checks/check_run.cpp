/*
 * Runs one check policy against its device in the background and stores what came of it.
 * RunCheckNow registers the run under core.mu and hands a copy of the policy to a thread, which
 * passes it through runCheck and gives the report to finishRun. A run holds its place in
 * checkRunning from registration until finishRun removes it, and that map enforces the concurrency
 * limits. The work in between runs without core.mu, so the policy may change meanwhile; the
 * binding is therefore tested repeatedly and the policy compared again before storing.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/scope.h"
#include "internal/base/time.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/internal.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/ownerssh/exec.h"

namespace quarrix::desktop {
namespace {

// Returned from the update callback in finishRun to leave without storing either the status or the
// report.
constinit const base::Error errDiscarded{base::Sentinel{}, "check result discarded"};

// Ends a report, or a status, in state with code.
template <class R>
void Stop(R& r, std::string state, std::string code) {
  r.State = std::move(state);
  r.Code = std::move(code);
}

}  // namespace

base::Status Checks::RunCheckNow(std::string policy_id) {
  DoneFunc done = TRY(core.beginActivity());
  base::ScopeExit end([&] { done(); });

  CheckPolicy policy;
  base::Context run_ctx;
  {
    std::lock_guard lock(core.mu);
    auto p = std::find_if(core.config.Checks.begin(), core.config.Checks.end(),
                          [&](const CheckPolicy& c) { return c.ID == policy_id; });
    if (p == core.config.Checks.end()) return base::Error("check not found");
    // With two runs registered, a third policy is refused here, as is a second start of one
    // already running.
    if (checksClosed || host.closedLocked() || !core.hasContext() ||
        checkRunning.contains(policy_id) || checkRunning.size() >= 2) {
      return base::Error("check busy or application closed");
    }
    // Several policies may name the same device, so the test on policy_id alone would let two runs
    // work on it at once.
    for (const CheckPolicy& other : core.config.Checks) {
      if (other.Instance == p->Instance && checkRunning.contains(other.ID)) {
        return base::Error("a check for this device is already running");
      }
    }
    // Copied because p points into the configuration, which may change once core.mu is released.
    policy = *p;
    base::CancelFunc cancel;
    std::tie(run_ctx, cancel) = base::WithTimeout(core.context(), limits.run);
    checkRunning[policy_id] = cancel;
    // The interval counts from the start, not the end: with 30 minutes, a run started at 10:00 is
    // next due at 10:30 even if it takes three minutes.
    checkNext[policy_id] = core.now() + std::chrono::minutes(policy.IntervalMinutes);
  }

  std::lock_guard lock(threadsMu);
  reapRunsLocked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The flag is set as the thread's last step, after finishRun, so a thread seen as done has
  // nothing left but to exit.
  runs.push_back({ended, std::jthread([this, run_ctx, policy = std::move(policy), ended] {
                    finishRun(run_ctx, policy, runCheck(run_ctx, policy));
                    ended->store(true);
                  })});
  return base::Ok();
}

void Checks::reapRunsLocked() {
  // Erasing an entry destroys its jthread, which joins. Taking only entries whose flag is set
  // keeps that join brief while threadsMu is held.
  runs.remove_if([](const runThread& r) { return r.done->load(); });
}

void Checks::finishRun(const base::Context& run_ctx, const CheckPolicy& started,
                       CheckReport report) {
  base::CancelFunc cancel_run;
  (void)core.updateConfig(
      [&](DesktopConfig& next) -> base::Status {
        if (auto it = checkRunning.find(started.ID); it != checkRunning.end()) {
          // Copied out before the erase, since it is called only after updateConfig has returned.
          // Erasing comes before the discard test so that a discarded run frees its place too.
          cancel_run = it->second;
          checkRunning.erase(it);
        }
        // Read under the lock that save, delete and invalidation cancel
        // under: a run that reached its deadline is stored as timed out, a
        // cancelled one is not stored at all.
        std::optional<base::Error> ended = run_ctx.Err();
        const bool timed_out = ended && base::Is(*ended, base::ErrContextDeadline);
        // Replaces even a completed outcome: with the default 180 seconds, a run whose analysis
        // ends at 179 but which gets here at 181 is stored as failed with code timeout.
        if (timed_out) Stop(report, "failed", "timeout");
        auto p = std::find_if(next.Checks.begin(), next.Checks.end(),
                              [&](const CheckPolicy& c) { return c.ID == started.ID; });
        if (p == next.Checks.end() || !sameCheckPolicy(*p, started) || (ended && !timed_out)) {
          return errDiscarded;
        }
        // Status and report are set together in one locked step, so the two describe the same run.
        next.CheckStates[started.ID] = report.Status();
        checkReports[started.ID] = report;
        return base::Ok();
      },
      {.settled =
           [&](DesktopConfig& next, const base::Status& written) {
             if (written) return;
             // When the write fails, both copies in memory are changed alike, so neither still
             // shows the outcome that did not reach storage.
             Stop(next.CheckStates[started.ID], "failed", "result_store_failed");
             Stop(checkReports[started.ID], "failed", "result_store_failed");
           },
       .keepOnFailure = true});
  cancel_run();
}

CheckReport Checks::runCheck(const base::Context& ctx, const CheckPolicy& policy) {
  // Starts out as failed with both risks unknown, so an early return never looks like a good
  // result; only the last step of the collection sets completed.
  CheckReport r{.PolicyID = policy.ID,
                .Instance = policy.Instance,
                .CheckedAt = base::FormatRFC3339(core.now()),
                .State = "failed",
                .Resource = "unknown",
                .Security = "unknown"};

  base::Result<AITaskScope> bound = checkPolicyBinding(policy);
  if (!bound) {
    Stop(r, "paused", "scope_changed");
    return r;
  }
  const AITaskScope scope = *bound;
  if (checkBound) checkBound(policy.Instance);
  base::Result<aiProvider> provider = assistant.aiProviderSnapshot(policy.Instance);
  // The provider must still be the one the policy was bound to; otherwise the evidence would go to
  // a different one.
  if (!provider || provider->binding != policy.ProviderBinding) {
    Stop(r, "failed", "provider_unavailable");
    return r;
  }
  base::Result<std::shared_ptr<const admincore::Client>> client =
      core.clientForDevice(policy.Instance);
  if (!client) {
    Stop(r, "failed", "device_unavailable");
    return r;
  }
  base::Result<std::string> request_id = checkRequestID ? checkRequestID() : secureDesktopID();
  if (!request_id) {
    Stop(r, "failed", "audit_request_id_failed");
    return r;
  }
  // The started and the final audit record share this name and the request ID; policy ID "p1"
  // gives "check/p1/v1".
  const std::string resource = "check/" + policy.ID + "/v1";
  // Must succeed before anything is read from the device, so no collection runs without a started
  // record.
  if (!(*client)->RecordOperatorTask(*request_id, "host_snapshot", "started", "", resource, "")) {
    Stop(r, "failed", "audit_unavailable");
    return r;
  }
  // From here every way out closes the audit record with the state reached.
  [&] {
    // Owner-access reads record the run's request ID; section reads check the
    // scope's device and platform.
    const base::Context run_ctx =
        ownerssh::WithAuditRequestID(ctx, *request_id).WithValue(aiScopeKey, scope);

    const std::vector<std::string> args = hostInventoryCommand(scope.Platform, "");
    base::Result<HostCommandResult> inventory = host.executeHostCommandTimed(
        run_ctx, policy.Instance, limits.inventory,
        [&](const base::Context& c, hostOutput& out, hostOutput& err) {
          admincore::ShellOutcome o = (*client)->Exec(c, args, nullptr, &out, &err);
          return hostRunOutcome{.exitCode = o.Exit.Code, .mode = "agent", .err = o.Err};
        });
    // Truncated output counts as a failure even with exit code 0, because metrics and evidence
    // would rest on a partial inventory.
    if (!inventory || inventory->ExitCode != 0 || inventory->Truncated) {
      Stop(r, "failed", "resources_collection_failed");
      return;
    }
    base::Result<DeviceMetrics> metrics = parseWindowsMetrics(policy.Instance, inventory->Stdout);
    if (!metrics) {
      Stop(r, "failed", "metrics_invalid");
      return;
    }
    metrics->Platform = scope.Platform;
    metrics->CheckedAt = r.CheckedAt;
    // The risk is computed before metrics is moved into the report, and the raw output was parsed
    // before it is moved into the evidence below.
    r.Resource = checkResourceRisk(*metrics, policy);
    r.Metrics = std::move(*metrics);
    r.Evidence["resources"] = boundCheckEvidence(std::move(inventory->Stdout));

    for (const std::string& section : policy.Sections) {
      // Tested before each section, so a change of scope during one read stops the run before the
      // next.
      if (!checkPolicyBinding(policy)) {
        Stop(r, "paused", "scope_changed");
        return;
      }
      base::Result<HostCommandResult> read =
          host.readHostSnapshot(run_ctx, policy.Instance, scope.Platform, section);
      if (!read || read->ExitCode != 0 || read->Truncated) {
        // The code names the section that failed: "disk" would give "disk_collection_failed".
        // Evidence gathered before it stays in the report.
        Stop(r, "failed", section + "_collection_failed");
        return;
      }
      r.Evidence[section] = boundCheckEvidence(std::move(read->Stdout));
    }
    // Covers a change during the last section read, before the evidence is handed to the analysis.
    if (!checkPolicyBinding(policy)) {
      Stop(r, "paused", "scope_changed");
      return;
    }

    // The callback lends the analysis the same binding test; a scope_changed code coming back
    // pauses the run, while other codes fail it.
    checkAnalysisOutcome analysis = analyzeCheckEvidence(
        run_ctx, base::AsString(provider->apiKey), policy.Instruction, r.Evidence,
        [&]() -> base::Status {
          TRY(checkPolicyBinding(policy));
          return base::Ok();
        },
        provider->settings.ToConfig());
    if (!analysis.code.empty()) {
      Stop(r, analysis.code == "scope_changed" ? "paused" : "failed", analysis.code);
      return;
    }
    r.Summary = std::move(analysis.analysis.summary);
    r.Findings = std::move(analysis.analysis.findings);
    r.Security = std::move(analysis.analysis.security);
    r.State = "completed";
  }();
  // The audit log knows no "paused": a run stopped by a scope change is
  // recorded as cancelled, its reason code saying why.
  const std::string result = r.State == "paused" ? "canceled" : r.State;
  // If the closing record cannot be written, even a completed run becomes failed, though its
  // summary, findings and metrics stay in the report.
  if (!(*client)->RecordOperatorTask(*request_id, "host_snapshot", result, r.Code, resource, "")) {
    Stop(r, "failed", "audit_finalize_failed");
  }
  return r;
}

}  // namespace quarrix::desktop
