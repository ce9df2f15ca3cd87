#include "internal/desktop/checks/checks.h"

#include <mutex>

namespace quarrix::desktop {

std::shared_ptr<FleetTask> Checks::fleetTask() {
  std::lock_guard lock(core.mu);
  return fleetReview;
}

std::shared_ptr<FleetTask> Checks::cancelAll() {
  std::shared_ptr<FleetTask> fleet;
  {
    std::lock_guard lock(core.mu);
    checksClosed = true;
    checksCancel();
    for (auto& [id, cancel] : checkRunning) cancel();
    fleet = fleetReview;
  }
  // The runs end their work once cancelled; each still takes core.mu to
  // settle, so they are joined with no lock held.
  std::jthread stopping;
  std::list<runThread> ending;
  {
    std::lock_guard lock(threadsMu);
    stopping = std::move(scheduler);
    ending.swap(runs);
  }
  if (stopping.joinable()) {
    stopping.request_stop();
    stopping.join();
  }
  ending.clear();
  return fleet;
}

Checks::~Checks() {
  cancelAll();
  {
    std::lock_guard lock(core.mu);
    if (fleetReview && fleetReview->started) fleetReview->cancel();
  }
  joinFleet();
}

}  // namespace quarrix::desktop
