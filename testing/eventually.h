// Waits for a condition that a test can only observe by looking (another
// process's files, a pool's background work), polling within a bound.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/context.h"

namespace quarrix::testing {

// True as soon as cond holds; false when limit passed first.
inline bool Eventually(const std::function<bool()>& cond,
                       base::Duration limit = std::chrono::seconds(15)) {
  const base::MonoTime until = base::MonoClock::now() + limit;
  while (base::MonoClock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace quarrix::testing
