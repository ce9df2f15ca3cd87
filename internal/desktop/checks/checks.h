// Fleet checks and tasks: what the rest of the console reads of them (the
// running fleet task and the check runs) and their end at shutdown. The
// checks, their scheduler and the fleet task's steps build on it.
//
// Page rows: GetChecks, SaveCheckPolicy, DeleteCheckPolicy, RunCheckNow.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/checks/records.h"
#include "internal/desktop/core.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/scope.h"

namespace quarrix::desktop {

// How often the scheduler looks for due checks, how long one run and its
// inventory may take; tests shorten them before the scheduler starts.
struct checkLimits {
  base::Duration tick = std::chrono::seconds(15);
  base::Duration run = std::chrono::seconds(180);
  base::Duration inventory = std::chrono::seconds(60);
};

class Checks {
 public:
  Checks(Core& c, Host& h, Assistant& a) : core(c), host(h), assistant(a) {}
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;
  // Joins the scheduler and the runs still going.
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

  checkLimits limits;  // set before startChecks

 private:
  friend struct AppTestPeer;
  // Stores or discards one finished run.
  void finishRun(const base::Context& run_ctx, const CheckPolicy& started,
                 CheckReport report);
  // Joins the run threads that have ended.
  void reapRunsLocked();  // threadsMu

  Core& core;
  Host& host;
  Assistant& assistant;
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
};

}  // namespace quarrix::desktop
