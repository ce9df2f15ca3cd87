// A controller backup end to end through the page: a console paired with a
// test device exports its backup; a fresh console, its identity going into
// the platform keyring (a keyring daemon of the test's own), inspects,
// restores and activates it, then verifies the device over the loopback
// relay with the restored credential.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/backup/backup.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/keystore/platform.h"
#include "internal/node/store.h"
#include "internal/state/state.h"
#include "testing/services/keyring.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

const std::string kPassword = "  long enough backup password";

class BackupE2ETest : public ::testing::Test {
 protected:
  static base::Result<std::string> CallOn(Access& access, std::string_view method,
                                          std::string_view args) {
    return CallMethod(access, method, args);
  }
  template <class T>
  static T As(const base::Result<std::string>& answer) {
    T out;
    EXPECT_TRUE(answer) << answer.error().Message();
    if (answer) {
      EXPECT_TRUE(base::FromJSON(*answer, out)) << *answer;
    }
    return out;
  }
  TempDir dir;
};

TEST_F(BackupE2ETest, ExportRestoreActivateAndVerify) {
  if (std::getenv(testing::kKeyringSessionEnv) == nullptr) GTEST_SKIP() << "runs in a keyring session";
  // The console that owns the identity and its device.
  ASSERT_TRUE(base::MkdirAllPrivate(dir / "rig"));
  WorkspaceRig rig(dir / "rig");
  ASSERT_TRUE(WriteConsoleConfig(dir / "old"));
  auto old = StartConsoleApp(dir / "old");
  ASSERT_TRUE(old) << old.error().Message();
  Access& a = *old->access;
  auto call_a = [&](std::string_view m, std::string_view args) { return CallOn(a, m, args); };
  auto inst = rig.Pair(*old->app, call_a, "edge", rig.FullGrant(), rig.relay->URL());
  ASSERT_TRUE(inst) << inst.error().Message();
  ASSERT_TRUE(rig.Serve(false));

  const std::string file = dir / "moved/controller.backup";
  auto exported = As<ControllerBackupInfo>(
      call_a("ExportControllerBackup", "[" + Quote(file) + "," + Quote(kPassword) + "]"));
  EXPECT_EQ(exported.Subject, "console");
  EXPECT_EQ(exported.Devices, 1);
  EXPECT_TRUE(exported.RequiresFreshVerification);
  EXPECT_EQ(exported.ConfigPath, "");

  // A console with no identity of its own, keeping keys in the platform store.
  ASSERT_TRUE(WriteConsoleConfig(dir / "new", [](DesktopConfig& c) { c.KeyStore = "platform"; }));
  auto made = App::NewAppWith({.configPath = dir / "new/desktop/config.json", .home = dir / "new/home"});
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<App> fresh = std::move(*made);
  Access b(fresh.get(), [] { return base::Ok(); });
  ASSERT_TRUE(CallMethod(b, "Unlock", "[]"));
  auto call_b = [&](std::string_view m, std::string_view args) { return CallOn(b, m, args); };

  auto inspected = As<ControllerBackupInfo>(
      call_b("InspectControllerBackup", "[" + Quote(file) + "," + Quote(kPassword) + "]"));
  EXPECT_EQ(inspected, exported);
  auto wrong = call_b("InspectControllerBackup", "[" + Quote(file) + "," + Quote("not the password") + "]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "备份密码不正确或文件完整性校验失败");

  const std::string recovery = dir / "new/recovery";
  auto restored = As<ControllerBackupInfo>(call_b(
      "RestoreControllerBackup",
      "[" + Quote(file) + "," + Quote(kPassword) + "," + Quote(recovery) + "]"));
  EXPECT_EQ(restored.ConfigPath, recovery + "/config.json");
  EXPECT_EQ(restored.Instance, exported.Instance);

  ASSERT_TRUE(call_b("ActivateRestoredController", "[" + Quote(restored.ConfigPath) + "]"));
  DesktopConfig now = fresh->core().GetConfig();
  EXPECT_EQ(now.KeyStore, "platform");
  EXPECT_EQ(now.StatePath, recovery + "/state.json");
  EXPECT_EQ(now.Connections.at(0).TokenFile, recovery + "/credentials/" + *inst + ".token");
  // The identity lives in the keyring now, not in the recovery folder.
  auto state = state::Store{now.StatePath}.Load();
  ASSERT_TRUE(state);
  auto file_keys = node::KeyStore("file", recovery + "/keys");
  ASSERT_TRUE(file_keys);
  EXPECT_TRUE(base::Is((*file_keys)->Get(state->SecretRef).error(), keystore::ErrSecretNotFound));
  EXPECT_TRUE(keystore::PlatformStore().Get(state->SecretRef));

  auto v = As<admincore::Verification>(call_b("VerifyDevice", "[" + Quote(*inst) + "]"));
  EXPECT_TRUE(v.Online) << v.Error;
  EXPECT_TRUE(v.Verified) << v.Error;
  EXPECT_EQ(v.Transport, "relay-wss");

  // A second activation is refused.
  auto again = call_b("ActivateRestoredController", "[" + Quote(restored.ConfigPath) + "]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "当前控制端已有身份；请在全新控制端接管，不能覆盖已有身份");
}

// The test above, inside a private session bus whose keyring daemon is the
// test's own.
TEST(BackupE2EKeyring, InAKeyringSession) {
  if (std::getenv(testing::kKeyringSessionEnv) != nullptr) GTEST_SKIP() << "already inside";
  auto out = testing::RunInKeyringSession(std::filesystem::read_symlink("/proc/self/exe"),
                                          "--gtest_filter='BackupE2ETest.*'");
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ] 1 test"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("SKIPPED"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace quarrix::desktop
