/*
 * Keeps a count of running activities and a sealed flag under one mutex, so that sealing and new
 * work cannot cross. sealIfIdle reads the count and sets the flag under a single lock, and from
 * then on beginActivity refuses until setSealed(false) opens it again.
 */
#include <memory>
#include <mutex>

#include "internal/desktop/app.h"

namespace quarrix::desktop {

base::Result<DoneFunc> App::beginActivity() {
  std::lock_guard lock(updateActivity.mu);
  if (updateActivity.sealed) {
    return base::Error("update_in_progress: console is restarting for an update; retry after restart");
  }
  updateActivity.count++;
  // A second call of the done function must not end someone else's activity.
  auto ended = std::make_shared<std::once_flag>();
  // Copies of this function share one flag: calling two copies lowers the count once, from 1 to 0.
  // It holds a bare this, so it must not be called after the App is gone.
  return DoneFunc([this, ended] {
    std::call_once(*ended, [this] {
      std::lock_guard l(updateActivity.mu);
      updateActivity.count--;
    });
  });
}

bool App::sealIfIdle() {
  std::lock_guard lock(updateActivity.mu);
  if (updateActivity.count != 0) return false;
  updateActivity.sealed = true;
  updateActivity.open.store(false);
  return true;
}

void App::setSealed(bool sealed) {
  std::lock_guard lock(updateActivity.mu);
  updateActivity.sealed = sealed;
  updateActivity.open.store(!sealed);
}

int64_t App::activityCount() {
  std::lock_guard lock(updateActivity.mu);
  return updateActivity.count;
}

}  // namespace quarrix::desktop
