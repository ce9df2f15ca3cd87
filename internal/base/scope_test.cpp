/*
 * Runs the scope guard through early return, normal end and release, and has three threads wait on
 * a one-shot value that is set twice.
 */
#include "internal/base/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/oneshot.h"

namespace quarrix::base {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessReleased) {
  std::vector<std::string> ran;
  auto leave = [&](bool early, bool release) {
    ScopeExit guard([&] { ran.push_back(early ? "early" : "late"); });
    if (release) guard.Release();
    if (early) return;
    ran.push_back("body");
  };
  leave(true, false);
  leave(false, false);
  leave(false, true);
  // The first call adds "early", the second "body" then "late", and the released third only
  // "body".
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "body", "late", "body"}));
}

TEST(OneShotTest, FirstSetWinsAndEveryWaiterSeesIt) {
  OneShot<std::string> v;
  std::vector<std::string> seen(3);
  std::vector<std::jthread> waiters;
  for (auto& s : seen) waiters.emplace_back([&v, &s] { s = v.Wait(); });
  EXPECT_FALSE(v.IsSet());
  EXPECT_TRUE(v.Set("first"));
  EXPECT_FALSE(v.Set("second"));
  // Destroying the jthreads joins them, so seen is fully written before it is read.
  waiters.clear();
  EXPECT_EQ(seen, (std::vector<std::string>(3, "first")));
  EXPECT_EQ(v.Wait(), "first");
}

}  // namespace
}  // namespace quarrix::base
