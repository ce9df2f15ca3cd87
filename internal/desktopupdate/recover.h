// Recovery of an update that stopped half-way, run before the console opens.
#pragma once

#include "internal/base/error.h"

namespace quarrix::desktopupdate {

// True when the recovery reopened the previous console, so this process
// must end without a window.
base::Result<bool> RecoverInterruptedUpdate();

}  // namespace quarrix::desktopupdate
