// The fleet task's runner: its checkpoint writer beside the mode's run, and
// the review mode, which checks each device with two workers.
#include <atomic>
#include <thread>

#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/task_internal.h"

namespace quarrix::desktop {

// Runs on the task's background thread from the first checkpoint to the last. A writer thread
// saves progress while the mode's run works on this thread; when the run returns, the writer is
// told to stop and is waited for, and only then does the function return.
void Checks::runFleetReview(const base::Context& ctx, const std::shared_ptr<FleetTask>& job) {
  std::shared_ptr<fleetSignal> done;
  {
    std::lock_guard lock(core.mu);
    // StartFleetReview normally sets this signal already. Keeping the existing one matters,
    // because GetFleetReview may be waiting on it.
    if (!job->checkpointDone) job->checkpointDone = std::make_shared<fleetSignal>();
    done = job->checkpointDone;
  }
  fleetSignal stop;
  std::jthread writer([&] {
    checkpointFleetUntilDone(job, stop);
    // Closed after the writer's last checkpoint, which releases readers waiting to show a finished
    // task.
    done->close();
  });
  if (job->view.Mode == "operator") {
    runFleetOperators(ctx, job);
  } else if (job->view.Mode == "investigate") {
    if (fleetInvestigate) {
      fleetInvestigate(ctx, job);
    } else {
      // With no investigation runner set, ending the context is enough: GetFleetReview turns a
      // started investigation whose context has ended into a cancelled one.
      job->cancel();
    }
  } else {
    runFleetWorkers(ctx, job);
  }
  stop.close();
  writer.join();
}

void Checks::runFleetWorkers(const base::Context& ctx, const std::shared_ptr<FleetTask>& job) {
  const size_t n = job->policies.size();
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The shared counter gives each index to one worker. With three devices the workers take 0 and
    // 1, and whichever is free first takes 2; an index of n or more ends the loop.
    for (size_t i; (i = next++) < n;) {
      {
        std::lock_guard lock(core.mu);
        if (fleetReview != job || ctx.Done()) return;
        job->view.rows()[i].Report.State = "running";
      }
      const CheckPolicy& policy = job->policies[i];
      auto [check_ctx, check_cancel] = base::WithTimeout(ctx, taskLimits.check);
      CheckReport report = fleetCheck ? fleetCheck(check_ctx, policy) : runCheck(check_ctx, policy);
      // The error must be read before check_cancel runs, since cancelling would itself set one and
      // mark every good report as cancelled.
      if (auto ended = check_ctx.Err()) {
        const bool deadline = base::Is(*ended, base::ErrContextDeadline);
        report.State = deadline ? "failed" : "cancelled";
        report.Code = deadline ? "timeout" : "cancelled";
      }
      check_cancel();
      std::lock_guard lock(core.mu);
      // A result that arrives after the task was replaced is dropped.
      if (fleetReview == job) job->view.rows()[i].Report = std::move(report);
    }
  };
  {
    // The threads are joined as this block ends, so the totals below see every worker's result.
    std::jthread a(worker), b(worker);
  }

  base::CancelFunc cancel;
  {
    std::lock_guard lock(core.mu);
    cancel = job->cancel;
    if (fleetReview == job) {
      FleetReview& view = job->view;
      if (!ctx.Done() && view.State != "cancelled" && view.State != "revoked") {
        size_t completed = 0;
        for (const FleetReviewDevice& row : view.rows()) completed += row.Report.State == "completed";
        // With three devices, three completed give completed, none gives failed, and one or two
        // give partial.
        view.State = completed == n ? "completed" : completed == 0 ? "failed" : "partial";
      } else {
        // A state still at running means the context ended without a cancel or a revocation, which
        // is taken as the time limit. The rows left without a result then take over the task's
        // code.
        if (view.State == "running") {
          view.State = "failed";
          view.Code = "timeout";
        }
        for (FleetReviewDevice& row : view.rows()) {
          if (row.Report.State == "not_run" || row.Report.State == "running") {
            row.Report.State = "not_dispatched";
            row.Report.Code = view.Code;
          }
        }
      }
    }
  }
  cancel();
}

}  // namespace quarrix::desktop
