#include "internal/desktopupdate/recover.h"

namespace quarrix::desktopupdate {

// This build installs no updates, so none can have been interrupted.
base::Result<bool> RecoverInterruptedUpdate() { return false; }

}  // namespace quarrix::desktopupdate
