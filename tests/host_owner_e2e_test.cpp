// Host operations over the owner routes, through the page's methods against
// the test device over the loopback relay. The device's tcp-forward half
// reaches a private sshd in place of its own port 22 and its owner executor
// serves the native route. The tools a host change runs are shims that
// record their arguments, first on the PATH of the device's commands and of
// the sshd's sessions alike, so no real host-changing tool ever runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/state/state.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPin = "host-pin";
constexpr std::string_view kAccount = "svc-owner";
constexpr std::string_view kSSHTarget = "127.0.0.1:22";

// The console's ssh reaches the test's sshd; PATH is set before any thread.
const testing::SSHWrapper wrapper;

// One device for every case. Its pairing grants an owner account and the
// device's own SSH port; cases take the account away to reach owner SSH.
class HostOwnerE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sshd = testing::Sshd::Start();
    if (!sshd) {
      sshd_error_ = sshd.error().Message();
      sshd_missing_ = base::Is(sshd.error(), testing::ErrNoSshd);
      return;
    }
    sshd_ = sshd->release();
    dir_ = new TempDir();
    ASSERT_TRUE(base::MkdirAllPrivate(Path("shims")));
    ASSERT_TRUE(base::MkdirAllPrivate(Path("home/.ssh")));
    for (const char* tool :
         {"systemctl", "docker", "ufw", "firewall-cmd", "hostnamectl", "timedatectl"}) {
      ASSERT_TRUE(base::WriteFileAtomic(
          Path("shims/") + tool,
          base::AsBytes("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + Record() + "\n"),
          {.mode = 0700}));
    }
    // Sessions of the sshd run with the shims first and say where they ran;
    // an empty home keeps the account's start-up files out.
    ASSERT_TRUE(base::MkdirAllPrivate(Path("sshd-home")));
    ASSERT_TRUE(sshd_->SetEnv({"PATH=" + Path("shims") + ":/usr/bin:/bin", "QUARRIX_VIA=sshd",
                               "HOME=" + Path("sshd-home")}));
    ASSERT_TRUE(wrapper.Trust(*sshd_, Path("home/.ssh/known_hosts"), kPin));

    rig_ = new WorkspaceRig(dir_->path());
    rig_->ForwardSSH(*sshd_, true);
    rig_->shell->SetExecEnvironment({.path_first = Path("shims"), .extra = {}});
    ASSERT_TRUE(WriteConsoleConfig(dir_->path()));
    auto console = StartConsoleApp(dir_->path());
    ASSERT_TRUE(console) << console.error().Message();
    app_ = console->app.release();
    access_ = console->access.release();
    state::Permission grant = rig_->FullGrant();
    grant.OwnerAccount = std::string(kAccount);
    grant.TCPTargets.push_back(std::string(kSSHTarget));
    auto inst = rig_->Pair(
        *app_, [](std::string_view m, std::string_view a) { return Call(m, a); }, "host", grant,
        rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(SetOwnerSSH(*app_, Call, true, kPin, sshd_->User()));
    ASSERT_TRUE(rig_->Serve(false));
  }
  static void TearDownTestSuite() {
    delete access_;
    delete app_;
    admincore::CurrentPackage()->Pool().Close();
    if (rig_) base::IgnoreError(rig_->StopServing());
    delete rig_;
    delete dir_;
    delete sshd_;
  }
  void SetUp() override {
    if (sshd_missing_) GTEST_SKIP() << sshd_error_;
    ASSERT_NE(sshd_, nullptr) << sshd_error_;
    ASSERT_NE(app_, nullptr);
    Account(kAccount);
    fs::remove(Record());
  }

  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }
  static std::string Record() { return Path("actions.log"); }
  static std::string Recorded() { return fs::exists(Record()) ? ReadAll(Record()) : ""; }
  static base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // The owner account the console's pairing record grants.
  static void Account(std::string_view account) {
    state::Store store{Path("admin/state.json")};
    auto data = store.Load();
    ASSERT_TRUE(data) << data.error().Message();
    for (auto& [key, r] : data->Pairings) {
      if (r.Peer.DeviceInstanceID == inst_) r.Permissions.OwnerAccount = std::string(account);
    }
    ASSERT_TRUE(store.Save(*data));
  }
  static base::Result<HostCommandResult> Page(std::string_view method, std::string_view text) {
    auto answer = Call(method, "[" + Quote(inst_) + R"(,"linux",)" + Quote(text) + "]");
    if (!answer) return answer.error();
    HostCommandResult r;
    TRY(base::FromJSON(*answer, r));
    return r;
  }
  static size_t NativeStarts() {
    std::lock_guard l(rig_->owner_log->mu);
    return rig_->owner_log->starts.size();
  }
  static size_t AdminUpgrades() {
    size_t n = 0;
    for (const auto& u : rig_->relay->Upgrades()) n += u.role == "admin";
    return n;
  }

  static std::string sshd_error_;
  static bool sshd_missing_;
  static testing::Sshd* sshd_;
  static TempDir* dir_;
  static WorkspaceRig* rig_;
  static App* app_;
  static Access* access_;
  static std::string inst_;
};
std::string HostOwnerE2ETest::sshd_error_;
bool HostOwnerE2ETest::sshd_missing_ = false;
testing::Sshd* HostOwnerE2ETest::sshd_ = nullptr;
TempDir* HostOwnerE2ETest::dir_ = nullptr;
WorkspaceRig* HostOwnerE2ETest::rig_ = nullptr;
App* HostOwnerE2ETest::app_ = nullptr;
Access* HostOwnerE2ETest::access_ = nullptr;
std::string HostOwnerE2ETest::inst_;

// With both an owner account and working owner SSH, the account's native
// route wins; without the account, commands and sections go over SSH.
TEST_F(HostOwnerE2ETest, RoutesNativeBeforeSSH) {
  struct Case {
    std::string name, account, method, text;
    std::string mode, stdout_has;
    int exit;
  } cases[] = {
      {"native command", std::string(kAccount), "RunHostCommand",
       "printf 'via:%s' \"$QUARRIX_VIA\"; exit 4", "owner-native", "via:", 4},
      {"native section", std::string(kAccount), "ReadHostSnapshot", "host-settings",
       "owner-native", "uid=", 0},
      {"ssh command", "", "RunHostCommand", "printf 'via:%s' \"$QUARRIX_VIA\"; printf oops >&2; exit 4",
       "owner-ssh", "via:sshd", 4},
      {"ssh section", "", "ReadHostSnapshot", "host-settings", "owner-ssh", "uid=", 0},
  };
  for (const Case& c : cases) {
    Account(c.account);
    const size_t native = NativeStarts();
    const size_t forwards = rig_->tunnel->Requests().size();
    auto r = Page(c.method, c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->ExecutionMode, c.mode) << c.name;
    EXPECT_EQ(r->ExitCode, c.exit) << c.name << ": " << r->Stderr;
    EXPECT_NE(r->Stdout.find(c.stdout_has), std::string::npos) << c.name << ": " << r->Stdout;
    EXPECT_EQ(r->Instance, inst_);
    const bool ssh = c.mode == "owner-ssh";
    EXPECT_EQ(NativeStarts(), native + (ssh ? 0 : 1)) << c.name;
    EXPECT_EQ(rig_->tunnel->Requests().size(), forwards + (ssh ? 1 : 0)) << c.name;
    if (c.name == "native command") {
      EXPECT_EQ(r->Stdout, "via:");
    } else if (c.name == "ssh command") {
      EXPECT_EQ(r->Stderr, "oops");
    }
  }
  std::lock_guard l(rig_->owner_log->mu);
  EXPECT_EQ(rig_->owner_log->starts.back().Account, kAccount);
}

// Over owner SSH the apply runs exactly the reviewed command; a change of
// who or where it would run as refuses it with nothing run.
TEST_F(HostOwnerE2ETest, PreviewedActionsOverSSH) {
  Account("");
  auto preview = [&](const std::string& request) {
    return Call("PreviewHostAction", "[" + Quote(inst_) + R"(,"linux",)" + request + "]");
  };
  auto apply = [&](const std::string& reviewed) {
    return Call("ApplyHostAction", "[" + reviewed + "]");
  };
  struct Action {
    std::string request, command, recorded;
  } actions[] = {
      {R"({"section":"host-services","action":"restart","target":"nginx.service","value":""})",
       "systemctl restart -- 'nginx.service'", "systemctl restart -- nginx.service"},
      {R"({"section":"host-docker","action":"restart-policy","target":"web_1","value":"unless-stopped"})",
       "docker update --restart unless-stopped -- 'web_1'",
       "docker update --restart unless-stopped -- web_1"},
      {R"({"section":"host-firewall","action":"allow-tcp","target":"firewall-cmd","value":"8443"})",
       "firewall-cmd --add-port=8443/tcp --permanent && firewall-cmd --add-port=8443/tcp",
       "firewall-cmd --add-port=8443/tcp --permanent\nfirewall-cmd --add-port=8443/tcp"},
      {R"({"section":"host-settings","action":"timezone","target":"","value":"Europe/Paris"})",
       "timedatectl set-timezone -- 'Europe/Paris'", "timedatectl set-timezone -- Europe/Paris"},
  };
  for (const Action& a : actions) {
    fs::remove(Record());
    auto reviewed = preview(a.request);
    ASSERT_TRUE(reviewed) << a.request << ": " << reviewed.error().Message();
    HostActionPreview shown;
    ASSERT_TRUE(base::FromJSON(*reviewed, shown));
    EXPECT_EQ(shown.Command, a.command);
    auto ran = apply(*reviewed);
    ASSERT_TRUE(ran) << a.request << ": " << ran.error().Message();
    HostCommandResult result;
    ASSERT_TRUE(base::FromJSON(*ran, result));
    EXPECT_EQ(result.ExecutionMode, "owner-ssh") << a.request;
    EXPECT_EQ(result.ExitCode, 0) << a.request << ": " << result.Stderr;
    EXPECT_EQ(Recorded(), a.recorded + "\n") << a.request;
  }

  fs::remove(Record());
  const std::string request = actions[0].request;
  struct Change {
    std::string name;
    std::function<void()> make, undo;
  } changes[] = {
      {"ssh user",
       [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerSSHUser = "admin2"; }); },
       [] {
         AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerSSHUser = sshd_->User(); });
       }},
      {"alias",
       [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerHostAlias = "other-host"; }); },
       [] {
         AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerHostAlias = std::string(kPin); });
       }},
      // The pairing gains an account: the apply would run natively, as an
      // account nobody reviewed.
      {"gained owner account", [] { Account(kAccount); }, [] { Account(""); }},
  };
  for (Change& c : changes) {
    auto fresh = preview(request);
    ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().Message();
    const size_t native = NativeStarts();
    const size_t forwards = rig_->tunnel->Requests().size();
    c.make();
    auto refused = apply(*fresh);
    c.undo();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), "host action changed; review again") << c.name;
    EXPECT_EQ(Recorded(), "") << c.name;
    EXPECT_EQ(NativeStarts(), native) << c.name;
    EXPECT_EQ(rig_->tunnel->Requests().size(), forwards) << c.name;
  }
}

// A command over owner SSH may have run when its connection breaks, so a
// broken one is never tried again, over the relay or otherwise.
TEST_F(HostOwnerE2ETest, OwnerSSHIsNeverRetried) {
  Account("");
  ASSERT_TRUE(Page("ReadHostSnapshot", "host-settings"));  // the pooled session is up
  const size_t upgrades = AdminUpgrades();
  const size_t forwards = rig_->tunnel->Requests().size();
  const size_t opens = rig_->shell->Opens().size();
  rig_->tunnel->SetFaults({.close_after_bytes = 1});
  auto broken = Page("ReadHostSnapshot", "host-settings");
  rig_->tunnel->SetFaults({});
  ASSERT_FALSE(broken);
  EXPECT_EQ(rig_->tunnel->Requests().size(), forwards + 1);
  EXPECT_EQ(AdminUpgrades(), upgrades);
  EXPECT_EQ(rig_->shell->Opens().size(), opens);
  auto again = Page("ReadHostSnapshot", "host-settings");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ExecutionMode, "owner-ssh");
}

}  // namespace
}  // namespace quarrix::desktop
