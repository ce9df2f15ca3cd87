#include "internal/desktop/checks/checks.h"

#include <mutex>

namespace quarrix::desktop {

std::shared_ptr<FleetTask> Checks::fleetTask() {
  std::lock_guard lock(core.mu);
  return fleetReview;
}

std::shared_ptr<FleetTask> Checks::cancelAll() {
  std::lock_guard lock(core.mu);
  checksCancel();
  for (auto& [id, cancel] : checkRunning) cancel();
  return fleetReview;
}

}  // namespace quarrix::desktop
