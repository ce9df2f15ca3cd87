/*
 * Tests the wake count and the single live Package. Both tests pass in their own time source, so
 * the expected steps and the traffic source text do not depend on the real clock.
 */
#include "internal/admincore/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

TEST(ResumeClock, BackwardStepsAndLongJumpsCountAsWakes) {
  std::atomic<int64_t> seconds{1'800'000'000};
  resumeClock clock([&] { return base::FromUnix(seconds.load()); }, base::FromUnix(seconds.load()));
  struct Step {
    int64_t by;
    uint64_t generation;
  };
  // The generations are cumulative: a jump of exactly 10 seconds leaves 0, 11 makes it 1, one
  // second back makes it 2, and the last two steps keep it there.
  for (const Step& s :
       {Step{1, 0}, Step{10, 0}, Step{11, 1}, Step{-1, 2}, Step{0, 2}, Step{5, 2}}) {
    seconds += s.by;
    EXPECT_EQ(clock.sample(), s.generation) << "step " << s.by;
  }
}

TEST(Package, StartedOnceExplicitly) {
  EXPECT_EQ(CurrentPackage(), nullptr);  // nothing before the entry's call
  // The 5 nanoseconds show up as the last digit of the source text.
  const base::WallTime start = base::FromUnix(1'800'000'000, 5);
  auto p = Start([start] { return start; });
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(CurrentPackage(), p->get());
  EXPECT_EQ((*p)->TrafficSource(), base::Sprintf("%d-1800000000000000005", int64_t(::getpid())));
  auto again = Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "device client package already started");
  p->reset();
  EXPECT_EQ(CurrentPackage(), nullptr);
}

}  // namespace
}  // namespace quarrix::admincore
