// Fleet checks and tasks: what the rest of the console reads of them (the
// running fleet task and the check runs) and their end at shutdown. The
// checks, their scheduler and the fleet task's steps build on it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/desktop/core.h"

namespace quarrix::desktop {

class Checks {
 public:
  explicit Checks(Core& c) : core(c) {}
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  // The running fleet task, or null.
  std::shared_ptr<FleetTask> fleetTask();
  // Cancels the scheduler and every check run; the fleet task still running.
  std::shared_ptr<FleetTask> cancelAll();

 private:
  friend struct AppTestPeer;
  Core& core;
  std::shared_ptr<FleetTask> fleetReview;                // core.mu
  bool checksStarted = false;                            // core.mu
  base::CancelFunc checksCancel;                         // core.mu
  std::map<std::string, base::CancelFunc> checkRunning;  // core.mu
};

}  // namespace quarrix::desktop
