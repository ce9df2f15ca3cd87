// Fleet checks and tasks: what the rest of the console reads of them (the
// running fleet task and the check runs) and their end at shutdown. The
// checks, their scheduler and the fleet task's steps build on it.
//
// Page rows: PrepareFleetReview, StartFleetReview, GetFleetReview,
// CancelFleetReview, ResolveFleetApproval, ListSavedFleetTasks,
// GetSavedFleetTask, DeleteSavedFleetTask. Fleet task state is guarded by
// core.mu; the saved task files by taskHistoryMu.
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

#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/checks/task_records.h"
#include "internal/desktop/core.h"
#include "internal/desktop/host/host.h"

namespace quarrix::desktop {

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
  Checks(Core& c, Host& h, Assistant& a) : core(c), host(h), assistant(a) {}
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;
  // Cancels and waits for the fleet task's background work.
  ~Checks();

  // The running fleet task, or null.
  std::shared_ptr<FleetTask> fleetTask();
  // Cancels the scheduler and every check run; the fleet task still running.
  std::shared_ptr<FleetTask> cancelAll();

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

  // The device check a review runs; the composition sets it before the
  // page runs. Unset, a review's rows are not dispatched.
  fleetCheckFunc runCheck;
  fleetTaskLimits limits;  // set before the page runs

 private:
  friend struct AppTestPeer;
  // The current task is still job and its context runs.
  bool currentLocked(const std::shared_ptr<FleetTask>& job) const;
  // The re-check of a transient policy's bindings before it acts.
  base::Result<AITaskScope> fleetPolicyBinding(const CheckPolicy& policy);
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
  std::shared_ptr<FleetTask> fleetReview;                // core.mu
  bool checksStarted = false;                            // core.mu
  base::CancelFunc checksCancel;                         // core.mu
  std::map<std::string, base::CancelFunc> checkRunning;  // core.mu
  // Serializes checkpoint writes and deletions; ranked below the history
  // key's lock, which a write takes inside it.
  RankedMutex taskHistoryMu{LockRank::kTaskHistory};
  struct fleetThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadsMu;
  std::list<fleetThread> threads;  // threadsMu
};

}  // namespace quarrix::desktop
