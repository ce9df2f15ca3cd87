#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "internal/desktop/checks/checks.h"

namespace quarrix::desktop {

void Checks::startChecks() {
  base::Context ctx;
  {
    std::lock_guard lock(core.mu);
    // Without the window shell's context a later unlock tries again.
    if (checksStarted || checksClosed || !core.hasContext()) return;
    checksStarted = true;
    std::tie(ctx, checksCancel) = base::WithCancel(core.context());
    checkNext.clear();
    // Nothing runs at once: the first run is one interval away.
    const base::WallTime now = core.now();
    for (const CheckPolicy& p : core.config.Checks) {
      checkNext[p.ID] = now + std::chrono::minutes(p.IntervalMinutes);
    }
  }
  std::lock_guard lock(threadsMu);
  scheduler = std::jthread([this, ctx, tick = limits.tick](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    while (!ctx.Done()) {
      // Wakes early only when stopped.
      cv.wait_for(l, stop, tick, [] { return false; });
      if (stop.stop_requested() || ctx.Done()) return;
      l.unlock();
      dispatchDueChecks(core.now());
      l.lock();
    }
  });
}

void Checks::dispatchDueChecks(base::WallTime tick) {
  const DesktopConfig cfg = core.GetConfig();
  for (const CheckPolicy& p : cfg.Checks) {
    bool start = false;
    {
      std::lock_guard lock(core.mu);
      auto next = checkNext.find(p.ID);
      start = p.Enabled && next != checkNext.end() && next->second != base::WallTime{} &&
              !(tick < next->second) && !checkRunning.contains(p.ID) && checkRunning.size() < 2;
    }
    // A policy that cannot start now stays due for a later tick.
    if (start) (void)RunCheckNow(p.ID);
  }
}

}  // namespace quarrix::desktop
