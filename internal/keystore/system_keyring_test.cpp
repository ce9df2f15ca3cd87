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

namespace {

namespace fs = std::filesystem;

// The daemon runs in the foreground under the script's control; the script
// waits (bounded) until it owns the Secret Service name, and stops it on
// exit. `timeout` signals the whole process group if anything hangs.
constexpr const char* kSessionScript = R"(
printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null' EXIT
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -ge 200 ]; then echo "keyring daemon did not start" >&2; exit 97; fi
  sleep 0.05
done
QUARRIX_KEYRING_SESSION=1 "$1" --gtest_filter='InSession.*'
)";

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
  const std::string script = home_ + "/session.sh";
  std::ofstream(script) << kSessionScript;
  auto out = RunShell(Env() + "timeout -k 5 120 dbus-run-session -- sh " + script + " " +
                      QUARRIX_KEYRING_SESSION_BIN);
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
