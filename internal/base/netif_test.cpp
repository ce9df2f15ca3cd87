#include "internal/base/netif.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarrix::base {
namespace {

TEST(NetInterfaces, ListsLoopbackWithItsPrefix) {
  auto all = NetInterfaces();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  auto lo =
      std::find_if(all->begin(), all->end(), [](const NetInterface& n) { return n.loopback; });
  // Fatal, because lo is dereferenced from here on.
  ASSERT_NE(lo, all->end());
  EXPECT_TRUE(lo->up);
  EXPECT_NE(lo->index, 0u);
  const IP v4 = ParseIP("127.0.0.1").value();
  EXPECT_TRUE(std::any_of(lo->addrs.begin(), lo->addrs.end(),
                          [&](const IPPrefix& p) { return p.ip == v4 && p.bits == 8; }));
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));

  auto byname = NetInterfaceByName(lo->name);
  ASSERT_TRUE(byname.has_value());
  EXPECT_EQ(byname->index, lo->index);
}

// Relies on the machine having no interface called nosuch0.
TEST(NetInterfaces, UnknownNameIsNoSuchInterface) {
  auto n = NetInterfaceByName("nosuch0");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrNoSuchInterface));
}

}  // namespace
}  // namespace quarrix::base
