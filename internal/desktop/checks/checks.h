// Fleet checks and tasks: what the rest of the console reads of them (the
// running fleet task and the check runs) and their end at shutdown. The
// checks, their scheduler and the fleet task's steps build on it.
//
// Page rows: GetChecks, SaveCheckPolicy, DeleteCheckPolicy, RunCheckNow,
// PrepareFleetReview, StartFleetReview, GetFleetReview, CancelFleetReview,
// ResolveFleetApproval, ListSavedFleetTasks, GetSavedFleetTask,
// DeleteSavedFleetTask. Checks and the fleet task are guarded by core.mu;
// the saved task files by taskHistoryMu.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/checks/records.h"
#include "internal/desktop/checks/task_records.h"
#include "internal/desktop/core.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/options.h"
#include "internal/desktop/scope.h"

namespace quarrix::desktop {

// How often the scheduler looks for due checks, how long one run and its
// inventory may take; tests shorten them before the scheduler starts.
struct checkLimits {
  base::Duration tick = std::chrono::seconds(15);
  base::Duration run = std::chrono::seconds(180);
  base::Duration inventory = std::chrono::seconds(60);
};

// The check run a review gives each device.
using fleetCheckFunc = std::function<CheckReport(const base::Context&, const CheckPolicy&)>;

// Bounds of fleet tasks; tests shorten them.
struct fleetTaskLimits {
  base::Duration task = std::chrono::seconds(2100);
  base::Duration check = std::chrono::seconds(180);
  base::Duration checkpointTick = std::chrono::seconds(2);
  base::Duration summary = std::chrono::seconds(90);
};

class Checks {
 public:
  Checks(Core& c, Host& h, Assistant& a, const AppOptions& opts)
      : core(c),
        host(h),
        assistant(a),
        checkBound(opts.checkBound),
        checkRequestID(opts.checkRequestID) {}
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;
  // Cancels and joins the scheduler, the runs and the fleet task's work.
  ~Checks();

  // The running fleet task, or null.
  std::shared_ptr<FleetTask> fleetTask();
  // Cancels the scheduler and every check run and waits for them; the
  // fleet task still running.
  std::shared_ptr<FleetTask> cancelAll();

  // Check policies (policies.cpp).
  base::Status SaveCheckPolicy(CheckPolicy policy, bool approved);
  base::Status DeleteCheckPolicy(std::string policy_id);
  ChecksView GetChecks();
  // The device's current scope while the policy's approval still holds.
  base::Result<AITaskScope> checkPolicyBinding(const CheckPolicy& policy);
  // Pauses the checks of a device (every device for "").
  void invalidateChecks(const std::string& instance);

  // Runs (check_run.cpp). RunCheckNow returns once the run has started.
  base::Status RunCheckNow(std::string policy_id);
  // Never fails: what went wrong is the report's code.
  CheckReport runCheck(const base::Context& ctx, const CheckPolicy& policy);

  // The scheduler (scheduler.cpp): started once, by the first unlock after
  // the window shell's start.
  void startChecks();
  void dispatchDueChecks(base::WallTime tick);

  // With core.mu held: a check runs (the update seal waits for none).
  bool checkRunningLocked() const { return !checkRunning.empty(); }
  // With core.mu held: the fleet task is at work (one awaiting the owner's
  // approval is not).
  bool fleetWorkingLocked() const { return fleetReview && fleetSealing(fleetReview->view.State); }

  checkLimits limits;  // set before startChecks

  // Fleet task life cycle (fleet_tasks.cpp) and operator approvals
  // (operator.cpp).
  base::Result<FleetReview> PrepareFleetReview(FleetReviewRequest request);
  FleetReview GetFleetReview();
  base::Result<FleetReview> StartFleetReview(std::string task_id);
  base::Status CancelFleetReview(std::string task_id);
  base::Result<FleetReview> ResolveFleetApproval(std::string task_id, std::string instance,
                                                 std::string approval_id, bool approve,
                                                 bool whole_plan);
  // Revokes the active task covering instance ("" for any device).
  void invalidateFleetReview(const std::string& instance);
  // The shutdown: cancels the task and waits for every background task.
  void cancelFleetTask(const std::shared_ptr<FleetTask>& job);

  // Saved fleet tasks (checkpoints.cpp).
  base::Result<std::optional<std::vector<SavedFleetTask>>> ListSavedFleetTasks();
  base::Result<SavedFleetTask> GetSavedFleetTask(std::string task_id);
  base::Status DeleteSavedFleetTask(std::string task_id);
  base::Result<std::string> taskRecordPath(std::string_view task_id);
  base::Status saveFleetTask(const std::shared_ptr<FleetTask>& job);
  void noteFleetCheckpoint(const std::shared_ptr<FleetTask>& job);
  base::Result<SavedFleetTask> readSavedFleetTask(std::string_view task_id);

  // The device check a review runs: runCheck unless a test sets another.
  fleetCheckFunc fleetCheck;
  // The investigate mode's run, set by the composition (the feature sits
  // above this one); it ends the task's context when it returns.
  std::function<void(const base::Context&, const std::shared_ptr<FleetTask>&)> fleetInvestigate;
  // With core.mu held: marks the unsettled rows of a stopped operator or
  // investigate task and rebuilds its status summary (the state stays).
  void markFleetStoppedLocked(FleetTask& job);
  // With core.mu held: job is still the current fleet task.
  bool fleetCurrentLocked(const std::shared_ptr<FleetTask>& job) const {
    return fleetReview == job;
  }
  fleetTaskLimits taskLimits;  // set before the page runs

 private:
  friend struct AppTestPeer;
  // Stores or discards one finished run.
  void finishRun(const base::Context& run_ctx, const CheckPolicy& started,
                 CheckReport report);
  // Joins the run threads that have ended.
  void reapRunsLocked();  // threadsMu
  // The current task is still job and its context runs.
  bool currentLocked(const std::shared_ptr<FleetTask>& job) const;
  // Background tasks, owned and joined.
  void spawnFleet(std::function<void()> fn);
  void joinFleet();
  // The runner and its modes (fleet_runner.cpp, operator.cpp, summary.cpp).
  void runFleetReview(const base::Context& ctx, const std::shared_ptr<FleetTask>& job);
  void checkpointFleetUntilDone(const std::shared_ptr<FleetTask>& job, const fleetSignal& stop);
  void runFleetWorkers(const base::Context& ctx, const std::shared_ptr<FleetTask>& job);
  void runFleetOperators(const base::Context& ctx, const std::shared_ptr<FleetTask>& job);
  void withFleetOperatorSlot(const base::Context& ctx, const std::shared_ptr<FleetTask>& job,
                             size_t row, const std::function<aiStep()>& turn);
  void finishFleetOperator(const std::shared_ptr<FleetTask>& job, size_t row,
                           const base::Status& err, AIChatResponse response);
  void summarizeFleetModel(const std::shared_ptr<FleetTask>& job);
  // Rebuilds an operator task's summary and starts the model summary when
  // every row is settled; called with core.mu held.
  void settleFleetOperatorsLocked(const std::shared_ptr<FleetTask>& job);

  Core& core;
  Host& host;
  Assistant& assistant;
  // Test seams of a check run (AppOptions); fixed at construction.
  const std::function<void(const std::string& instance)> checkBound;
  const std::function<base::Result<std::string>()> checkRequestID;
  std::shared_ptr<FleetTask> fleetReview;                // core.mu
  bool checksStarted = false;                            // core.mu
  bool checksClosed = false;                             // core.mu; set by cancelAll
  base::CancelFunc checksCancel;                         // core.mu
  std::map<std::string, base::CancelFunc> checkRunning;  // core.mu
  std::map<std::string, CheckReport> checkReports;       // core.mu
  std::map<std::string, base::WallTime> checkNext;       // core.mu

  // The scheduler and the run tasks; taken alone, never with core.mu.
  struct runThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threadsMu;
  std::jthread scheduler;       // threadsMu
  std::list<runThread> runs;    // threadsMu
  // Serializes checkpoint writes and deletions; ranked below the history
  // key's lock, which a write takes inside it.
  RankedMutex taskHistoryMu{LockRank::kTaskHistory};
  struct fleetThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex fleetThreadsMu;
  std::list<fleetThread> fleetThreads;  // fleetThreadsMu
};

}  // namespace quarrix::desktop
