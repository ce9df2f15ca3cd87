// Recovery of an update that stopped half-way, run before the console opens.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktopupdate/products.h"
#include "internal/platform/launch/launch.h"
#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::desktopupdate {

// What recovery works with; tests substitute their own.
struct RecoverEnv {
  ProductTools tools = SystemTools();
  platform::launch::Opener open = platform::launch::Open;
  platform::procinfo::StartTimeReader starts = platform::procinfo::StartTime;
  // One line for what recovery leaves alone and why; unset: standard error.
  std::function<void(std::string_view line)> log;
};

// True when the recovery reopened the previous console, so this process
// must end without a window. A record or job it cannot make sense of is
// logged and left alone: the console starts.
base::Result<bool> RecoverInterruptedUpdate(const RecoverEnv& env = RecoverEnv());

}  // namespace quarrix::desktopupdate
