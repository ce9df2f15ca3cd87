#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/internal.h"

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

TEST(NativeForwardCommandTest, PosixAndWindowsPrograms) {
  const std::string windows = "C:\\Program Files\\Quarrix\\native-tcp\\100\\quarrix-sessiond.exe";
  struct Case {
    const char* account;
    const char* target;
    bool probe;
    std::vector<std::string> want;  // the script's place left empty
  };
  const Case cases[] = {
      {"root", "10.0.0.5:5432", true, {"python3", "-c", "", "10.0.0.5", "5432"}},
      {"root", "[fe80::1]:22", false, {"python3", "-u", "-c", "", "fe80::1", "22"}},
      {"NT AUTHORITY\\SYSTEM", "10.0.0.5:5432", true,
       {windows, "tcp-relay", "--probe", "10.0.0.5:5432"}},
      {"NT AUTHORITY\\SYSTEM", "[2001:db8::1]:443", false,
       {windows, "tcp-relay", "[2001:db8::1]:443"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = nativeForwardCommand(c.account, c.target, c.probe);
    ASSERT_EQ(got.size(), c.want.size()) << c.account << " " << c.target;
    for (size_t i = 0; i < got.size(); i++) {
      if (c.want[i].empty()) {
        EXPECT_NE(got[i].find("socket.create_connection((sys.argv[1],int(sys.argv[2]))," +
                              std::string(c.probe ? "10)" : "15)")),
                  std::string::npos);
      } else {
        EXPECT_EQ(got[i], c.want[i]) << i;
      }
    }
  }
}

}  // namespace
}  // namespace quarrix::ownerssh
