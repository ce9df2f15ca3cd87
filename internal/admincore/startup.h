// The device client's process-wide state, made by one explicit call that
// the program's entry makes first; nothing here runs as a static
// initialiser, and every Client belongs to the Package live when New made
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/admincore/traffic.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/keycache.h"

namespace quarrix::admincore {

class SessionPool;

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
  // Closes the pool and waits for its tasks, stops the sampler, drops the
  // derived keys.
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  resumeClock& ResumeClock() { return clock_; }
  // "<pid>-<start time in Unix nanoseconds>", the Source of this process's
  // traffic samples.
  const std::string& TrafficSource() const { return traffic_.Source(); }
  // The counters of every carrier this process's clients open.
  trafficTable& Traffic() { return traffic_; }
  // Held for every read and rewrite of a peer-to-peer hints file.
  std::mutex& ICEHintsLock() { return ice_hints_mu_; }
  // The pool every Client with Reuse set shares.
  SessionPool& Pool() { return *pool_; }
  // The private keys derived from the identity secrets clients load.
  identity::KeyCache& Keys() { return keys_; }

 private:
  friend base::Result<std::unique_ptr<Package>> Start(base::NowFunc now);
  Package(base::NowFunc now, base::WallTime start);
  resumeClock clock_;
  trafficTable traffic_;
  std::mutex ice_hints_mu_;
  identity::KeyCache keys_;
  std::unique_ptr<SessionPool> pool_;
  std::jthread sampler_;
};

// Makes the process-wide state and starts the resume clock's sampler, which
// samples every second until the Package is destroyed. A second Start while
// one Package lives fails.
base::Result<std::unique_ptr<Package>> Start(base::NowFunc now = base::SystemNow());
// The live Package, or nullptr before Start.
Package* CurrentPackage();

}  // namespace quarrix::admincore
