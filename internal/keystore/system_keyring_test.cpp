// Runs quarrix_keystore_keyring_session (keyring_session_test.cpp) in a
// private session bus with a keyring daemon of its own, in a throw-away home,
// so the tests touch no keyring of the user's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/keyring.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;
};

Outcome RunShell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

class SystemKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keyring-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string Env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home_ + " XDG_RUNTIME_DIR=" + home_ +
           " XDG_DATA_HOME=" + home_ + "/data XDG_CACHE_HOME=" + home_ +
           "/cache XDG_CONFIG_HOME=" + home_ + "/config ";
  }

  std::string home_;
};

TEST_F(SystemKeyring, PlatformStoreAgainstAPrivateDaemon) {
  auto out =
      testing::RunInKeyringSession(QUARRIX_KEYRING_SESSION_BIN, "--gtest_filter='InSession.*'");
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ]"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("[  PASSED  ] 0 tests"), std::string::npos) << out.output;
}

TEST_F(SystemKeyring, NoReachableServiceIsAnError) {
  auto out =
      RunShell(Env() + "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus timeout -k 5 60 " +
               QUARRIX_KEYRING_SESSION_BIN + " --gtest_filter='NoSession.*'");
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ] 1 test"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace quarrix
