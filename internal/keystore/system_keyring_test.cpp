// Runs quarrix_keystore_keyring_session (keyring_session_test.cpp) in a
// private session bus with a keyring daemon of its own, in a throw-away home,
// so the tests touch no keyring of the user's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/services/keyring.h"

namespace quarrix {
namespace {

TEST(SystemKeyring, PlatformStoreAgainstAPrivateDaemon) {
  auto out =
      testing::RunInKeyringSession(QUARRIX_KEYRING_SESSION_BIN, "--gtest_filter='InSession.*'");
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ]"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("[  PASSED  ] 0 tests"), std::string::npos) << out.output;
}

TEST(SystemKeyring, NoReachableServiceIsAnError) {
  auto out =
      testing::RunWithoutSessionBus(QUARRIX_KEYRING_SESSION_BIN, "--gtest_filter='NoSession.*'");
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ] 1 test"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace quarrix
