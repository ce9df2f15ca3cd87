#include "internal/ownerssh/forward.h"

#include <gtest/gtest.h>

namespace quarrix::ownerssh {
namespace {

TEST(ForwardAddressesTest, OnlyCanonicalLoopbackListensAndReachableTargets) {
  const std::string listen_error = "listen address must be a canonical loopback IP:port";
  const std::string target_error = "target must be a canonical reachable IP:port";
  struct Case {
    const char* listen;
    const char* target;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:0", "10.0.0.5:5432", ""},
      {"[::1]:8080", "[2001:db8::1]:443", ""},
      {"localhost:8080", "10.0.0.5:5432", listen_error},
      {"0127.0.0.1:80", "10.0.0.5:5432", listen_error},
      {"10.0.0.1:8080", "10.0.0.5:5432", listen_error},
      {"127.0.0.1:080", "10.0.0.5:5432", listen_error},
      {"[0:0:0:0:0:0:0:1]:80", "10.0.0.5:5432", listen_error},
      {"127.0.0.1:0", "10.0.0.5:0", target_error},
      {"127.0.0.1:0", "0.0.0.0:80", target_error},
      {"127.0.0.1:0", "[::]:80", target_error},
      {"127.0.0.1:0", "224.0.0.1:80", target_error},
      {"127.0.0.1:0", "[2001:DB8::1]:443", target_error},
      {"127.0.0.1:0", "example.com:443", target_error},
  };
  for (const Case& c : cases) {
    base::Status got = forwardAddresses(c.listen, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.listen << " " << c.target << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.listen << " " << c.target;
      EXPECT_EQ(got.error().Message(), c.error) << c.listen << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace quarrix::ownerssh
