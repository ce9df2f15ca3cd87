// The one object bound to the page: locked until the owner authenticates,
// and every page call passes the activity gate.
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/desktop/app.h"
#include "internal/desktop/lockorder.h"

namespace quarrix::desktop {

extern const base::Error ErrDesktopLocked;

inline constexpr std::string_view kUnlockReason =
    "Unlock your managed devices and interactive operations.";

class Access {
 public:
  // authenticate asks the owner; the entry passes the local unlock.
  Access(App* app, std::function<base::Status()> authenticate)
      : app_(app), authenticate_(std::move(authenticate)) {}

  base::Status Unlock();
  bool IsUnlocked();
  base::Status AcknowledgeUpdateStartup();

  // The locked error unless unlocked.
  base::Status requireUnlocked();
  App* app() const { return app_; }

 private:
  App* app_;
  RankedMutex mu_{LockRank::kAccess};
  bool unlocked_ = false;
  bool started_ = false;
  std::function<base::Status()> authenticate_;
};

}  // namespace quarrix::desktop
