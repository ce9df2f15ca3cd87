/*
 * Keeps at most one Package published for the process and detects when the machine has slept.
 * Start publishes the Package with a compare-and-swap on current, and the destructor withdraws it.
 * The pool and the sampler thread sample the same clock, so a wake noticed by either shows in the
 * generation the pool reads next.
 */
#include "internal/admincore/startup.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "internal/admincore/pool.h"

namespace quarrix::admincore {

namespace {

constexpr auto kWakeStep = std::chrono::seconds(10);
constexpr auto kSampleInterval = std::chrono::seconds(1);

std::atomic<Package*> current{nullptr};

}  // namespace

resumeClock::resumeClock(base::NowFunc now, base::WallTime start)
    : now_(std::move(now)), last(start) {}

uint64_t resumeClock::sample() {
  std::lock_guard lk(mu);
  const base::WallTime t = now_();
  const auto step = t - last;
  if (step < base::WallClock::duration::zero() || step > kWakeStep) generation++;
  last = t;
  return generation;
}

Package::Package(base::NowFunc now, base::WallTime start)
    : clock_(now, start),
      traffic_(base::Sprintf(
          "%d-%d", static_cast<int64_t>(::getpid()),
          static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch())
                  .count()))) {
  PoolSeams seams = DefaultPoolSeams();
  seams.now = now;
  seams.resumeSample = [this] { return clock_.sample(); };
  pool_ = std::make_unique<SessionPool>(std::make_shared<PoolOpener>(), std::move(seams));
  sampler_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is constantly false, so wait_for returns false both on a time-out and on a
    // stop request; the check inside the loop is what ends the thread.
    while (!cv.wait_for(lk, stop, kSampleInterval, [] { return false; })) {
      if (stop.stop_requested()) return;
      clock_.sample();
    }
  });
}

Package::~Package() {
  // The pool goes first because its resumeSample seam calls clock_.
  pool_.reset();
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
  keys_.Clear();
  Package* self = this;
  // Start also destroys a Package it turned down; the exchange then fails and leaves the live one
  // published.
  current.compare_exchange_strong(self, nullptr);
}

base::Result<std::unique_ptr<Package>> Start(base::NowFunc now) {
  std::unique_ptr<Package> p(new Package(now, now()));
  Package* expected = nullptr;
  if (!current.compare_exchange_strong(expected, p.get())) {
    return base::Error("device client package already started");
  }
  return p;
}

Package* CurrentPackage() { return current.load(); }

}  // namespace quarrix::admincore
