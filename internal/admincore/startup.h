// The device client's process-wide state, made by one explicit call that
// the program's entry makes first; nothing here runs as a static
// initialiser.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace quarrix::admincore {

// Counts wakes of the machine: a wall clock that stepped backwards, or
// forwards by more than 10 seconds, between two samples.
class resumeClock {
 public:
  resumeClock(base::NowFunc now, base::WallTime start);
  // The wake count after this sample.
  uint64_t sample();

 private:
  base::NowFunc now_;
  std::mutex mu;
  base::WallTime last;
  uint64_t generation = 0;
};

// What Start made; the entry keeps it for the life of the process.
class Package {
 public:
  ~Package();  // stops the sampler
  resumeClock& ResumeClock() { return clock_; }
  // "<pid>-<start time in Unix nanoseconds>", the Source of this process's
  // traffic samples.
  const std::string& TrafficSource() const { return traffic_source_; }

 private:
  friend base::Result<std::unique_ptr<Package>> Start(base::NowFunc now);
  Package(base::NowFunc now, base::WallTime start);
  resumeClock clock_;
  std::string traffic_source_;
  std::jthread sampler_;
};

// Makes the process-wide state and starts the resume clock's sampler, which
// samples every second until the Package is destroyed. A second Start while
// one Package lives fails.
base::Result<std::unique_ptr<Package>> Start(base::NowFunc now = base::SystemNow());
// The live Package, or nullptr before Start.
Package* CurrentPackage();

}  // namespace quarrix::admincore
