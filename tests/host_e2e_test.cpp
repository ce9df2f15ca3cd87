// Host commands and snapshots through the page's methods against the test
// device over the loopback relay: the routes, the admission, shutdown, the
// retry after a network failure, the catalogue sections and the host
// collector running for real.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/base/process.h"
#include "internal/state/state.h"
#include "testing/eventually.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// One paired device for every case: its pairing grants an owner account,
// which the native route uses while owner mode is on for the device.
class HostE2ETest : public ::testing::Test {
 protected:
  // Order matters here. The config must exist before the console app starts from it, and access_
  // must be set before Pair because the lambda passed in goes through Call, which dereferences
  // access_. Serving starts last, once the pairing is known. The app and access are released into
  // raw static pointers so that they outlive this function and are shared by every case.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    rig_ = new WorkspaceRig(dir_->path());
    ASSERT_TRUE(WriteConsoleConfig(dir_->path()));
    auto console = StartConsoleApp(dir_->path());
    ASSERT_TRUE(console) << console.error().Message();
    app_ = console->app.release();
    access_ = console->access.release();
    // The account name is the link between the pairing and the owner log: cases compare the last
    // logged start with "svc-owner", so a change here has to be made there too.
    state::Permission grant = rig_->FullGrant();
    grant.OwnerAccount = "svc-owner";
    auto inst = rig_->Pair(
        *app_, [](std::string_view m, std::string_view a) { return Call(m, a); }, "host", grant,
        rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(rig_->Serve(false));
  }
  // The access and app go first, then the pool's sessions, then the serving device, so clients are
  // gone before what they talk to. The directory is deleted last because the rig and the app were
  // built on its path.
  static void TearDownTestSuite() {
    delete access_;
    delete app_;
    admincore::CurrentPackage()->Pool().Close();
    base::IgnoreError(rig_->StopServing());
    delete rig_;
    delete dir_;
  }
  // The app, the device and their settings carry over from case to case, so owner mode and the
  // exec environment are put back here. The null check turns a failed suite setup into a failed
  // assertion, where Owner would otherwise dereference a null app.
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    Owner(false);
    rig_->shell->SetExecEnvironment({});
  }

  // Gives a case its own App over the suite's config and home, for options or a shutdown that must
  // not touch the shared one. Whatever the caller put in configPath and home is overwritten. A
  // failure is recorded and returned as null, so callers assert on the pointer before using it.
  static std::unique_ptr<App> NewApp(AppOptions extra = {}) {
    extra.configPath = Path("desktop/config.json");
    extra.home = Path("home");
    auto app = App::NewAppWith(std::move(extra));
    EXPECT_TRUE(app) << app.error().Message();
    return app ? std::move(*app) : nullptr;
  }
  // All cases share one directory, so each case picks its own names for shims and logs.
  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }
  // The arguments are the text of one JSON array, in the order the page's method takes them.
  static base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // Changes the first connection only, which is enough because the suite pairs a single device.
  static void Owner(bool on) {
    AppTestPeer::change(*app_, [on](DesktopConfig& cfg) { cfg.Connections[0].OwnerEnabled = on; });
  }
  // The page's answer as a result, or the error's text.
  static base::Result<HostCommandResult> Page(std::string_view method, std::string_view platform,
                                              std::string_view text) {
    // Each value is quoted as a JSON string, so shell text with quotes or backslashes reaches the
    // method unchanged. A snapshot call looks like ["<instance>","linux","host-logs"].
    auto answer = Call(method, "[" + Quote(inst_) + "," + Quote(platform) + "," + Quote(text) + "]");
    if (!answer) return answer.error();
    HostCommandResult r;
    TRY(base::FromJSON(*answer, r));
    return r;
  }

  // Raw pointers leave the destruction to TearDownTestSuite and its fixed order, rather than to
  // static destructors at exit.
  static TempDir* dir_;
  static WorkspaceRig* rig_;
  static App* app_;
  static Access* access_;
  static std::string inst_;
};
TempDir* HostE2ETest::dir_ = nullptr;
WorkspaceRig* HostE2ETest::rig_ = nullptr;
App* HostE2ETest::app_ = nullptr;
Access* HostE2ETest::access_ = nullptr;
std::string HostE2ETest::inst_;

TEST_F(HostE2ETest, CommandsReportOutputExitAndRoute) {
  // One command yields three distinct signals, so swapped streams or a lost exit code would show.
  // A non-zero exit is still an answer: the result holds a value and carries the 3 in ExitCode.
  auto r = Page("RunHostCommand", "linux", "printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Instance, inst_);
  EXPECT_EQ(r->Stdout, "out");
  EXPECT_EQ(r->Stderr, "err");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->ExecutionMode, "agent");
  EXPECT_TRUE(base::ParseRFC3339(r->CheckedAt)) << r->CheckedAt;
  EXPECT_TRUE(r->CheckedAt.ends_with("Z"));

  // 300000 bytes are written and 262144 (256 KiB) are kept, so 37856 are dropped and Truncated is
  // set. Exit code 5 still arrives, which shows that the command runs to its end past the limit
  // instead of being cut off there.
  auto big = Page("RunHostCommand", "linux", "head -c 300000 /dev/zero | tr '\\0' x; exit 5");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Stdout, std::string(262144, 'x'));
  EXPECT_TRUE(big->Truncated);
  EXPECT_EQ(big->ExitCode, 5);

  // With owner mode on, the pairing's owner account wins over owner SSH.
  Owner(true);
  size_t starts = 0;
  {
    // The log is shared with the serving side, so it is read under its mutex. Taking the count
    // first lets the check below measure this command alone, whatever earlier cases have started.
    std::lock_guard l(rig_->owner_log->mu);
    starts = rig_->owner_log->starts.size();
  }
  auto native = Page("RunHostCommand", "linux", "printf native");
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ(native->Stdout, "native");
  EXPECT_EQ(native->ExecutionMode, "owner-native");
  {
    std::lock_guard l(rig_->owner_log->mu);
    // Exactly one more start: the command ran once on the native route, under the account from the
    // pairing.
    ASSERT_EQ(rig_->owner_log->starts.size(), starts + 1);
    EXPECT_EQ(rig_->owner_log->starts.back().Account, "svc-owner");
  }
  auto snap = Page("ReadHostSnapshot", "linux", "host-settings");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->ExecutionMode, "owner-native");

  // Refused input comes back as an error, not as a result with a non-zero exit. A command of only
  // a space counts as missing.
  for (auto [method, text, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"RunHostCommand", " ", "invalid command: required, no NUL, maximum 16 KiB"},
           {"ReadHostSnapshot", "host-nothing", "unknown host snapshot section"},
       }) {
    auto refused = Page(method, "linux", text);
    ASSERT_FALSE(refused) << method;
    EXPECT_NE(refused.error().Message().find(want), std::string::npos)
        << refused.error().Message();
  }
  // The platform name is matched with its case, so "Linux" is refused where "linux" passes.
  auto platform = Page("ReadHostSnapshot", "Linux", "host-logs");
  ASSERT_FALSE(platform);
  EXPECT_NE(platform.error().Message().find("unsupported target platform"), std::string::npos);
}

TEST_F(HostE2ETest, SectionsRunOnTheDevice) {
  // Tools the device lacks, from shims first on its PATH.
  const std::string shims = Path("shims");
  ASSERT_TRUE(base::MkdirAllPrivate(shims));
  // Writes an executable script into the shim directory. An ASSERT in here leaves only the lambda,
  // so the case goes on after a failed write, already marked as failed.
  auto shim = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(shims + "/" + name, base::AsBytes("#!/bin/sh\n" + body + "\n"), {.mode = 0700}));
  };
  shim("systemctl", "echo 'System has not been booted with systemd as init system (PID 1).' >&2; exit 1");
  shim("docker", "printf 'CONTAINER ID   IMAGE   NAMES\\nabc123   nginx   web\\n'");
  // path_first goes ahead of the device's usual path: the two shims win, and other tools still
  // resolve as before.
  rig_->shell->SetExecEnvironment({.path_first = shims, .extra = {}});

  struct Case {
    std::string section;
    std::function<void()> setup;
    // A negative value means the exit code is not checked, for sections whose tools and outcome
    // depend on the machine.
    int exit;
    std::string out;  // contained in stdout
    std::string err;  // contained in stderr
  } cases[] = {
      {"host-services", [] {}, 1, "", "System has not been booted with systemd"},
      {"host-docker", [] {}, 0, "abc123   nginx   web", ""},
      {"host-settings", [] {}, -1, "uid=", ""},
      {"host-network", [] {}, -1, "", ""},
  };
  for (Case& c : cases) {
    c.setup();
    auto r = Page("ReadHostSnapshot", "linux", c.section);
    ASSERT_TRUE(r) << c.section << ": " << r.error().Message();
    if (c.exit >= 0) {
      EXPECT_EQ(r->ExitCode, c.exit) << c.section << r->Stderr;
    }
    // An empty expectation is found at position 0 of whatever text there is, so "" in the table
    // means no check on that stream.
    EXPECT_NE(r->Stdout.find(c.out), std::string::npos) << c.section << ": " << r->Stdout;
    EXPECT_NE(r->Stderr.find(c.err), std::string::npos) << c.section << ": " << r->Stderr;
    EXPECT_EQ(r->ExecutionMode, "agent");
  }

  // The first firewall tool found answers; none gives 127. Only the shims
  // and the basic tools are on the path, so the machine's own tools never run.
  for (std::string tool : {"firewall-cmd", "ufw", "nft", "iptables-save", ""}) {
    // Each tool gets a directory of its own. In a shared one the firewall-cmd shim would still be
    // there in the ufw round and could answer in its place. The empty name makes a directory with
    // no tool in it.
    const std::string only = Path("fw-" + tool);
    ASSERT_TRUE(base::MkdirAllPrivate(only));
    if (!tool.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(only + "/" + tool,
                                        base::AsBytes("#!/bin/sh\necho \"" + tool + " $*\"\n"),
                                        {.mode = 0700}));
    }
    // A PATH entry in extra sets the whole path, where path_first would leave the device's usual
    // directories behind the shims.
    rig_->shell->SetExecEnvironment({.path_first = "", .extra = {"PATH=" + only + ":/usr/bin:/bin"}});
    auto r = Page("ReadHostSnapshot", "linux", "host-firewall");
    ASSERT_TRUE(r) << r.error().Message();
    if (tool.empty()) {
      // Finding no tool is an outcome of the section's script, so the call itself succeeds and 127
      // arrives as the exit code.
      EXPECT_EQ(r->ExitCode, 127);
      EXPECT_EQ(r->Stderr, "No supported firewall tool found\n");
    } else {
      EXPECT_EQ(r->ExitCode, 0) << tool;
      // The shim echoes its own name and arguments, so the output names the tool that was picked.
      // The trailing space makes the whole name match, not just a prefix of it.
      EXPECT_TRUE(r->Stdout.starts_with(tool + " ")) << tool << ": " << r->Stdout;
    }
  }
  // The collector below has to see the machine's real tools, so the narrow path is dropped first.
  rig_->shell->SetExecEnvironment({});

  // The host collector, run for real, agrees with this machine.
  auto res = Page("ReadHostSnapshot", "linux", "host-resources");
  ASSERT_TRUE(res) << res.error().Message();
  // An ASSERT, because parsing the output of a failed collector would only hide the reason, which
  // is in stderr.
  ASSERT_EQ(res->ExitCode, 0) << res->Stderr;
  auto doc = base::ParseJSON(res->Stdout);
  ASSERT_TRUE(doc) << res->Stdout;
  EXPECT_NE(res->Stdout.find("\"memory_total_bytes\""), std::string::npos);
  EXPECT_NE(res->Stdout.find("\"cpu_usage_percent\""), std::string::npos);
}

// Panels: the collector runs for real; what the machine may lack comes from
// shims first on the device's path.
TEST_F(HostE2ETest, PanelsFromTheLinuxCollector) {
  const std::string shims = Path("panel-shims");
  ASSERT_TRUE(base::MkdirAllPrivate(shims));
  // Same helper as in the sections case, but the directory is emptied before each case below, so
  // at most one shim exists at a time.
  auto shim = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(shims + "/" + name,
                                      base::AsBytes("#!/bin/sh\n" + body + "\n"), {.mode = 0700}));
  };
  // Serves both as the shim's output and as the expected stderr. It contains an apostrophe, so the
  // shim echoes it in double quotes; single quotes would end the shell string early.
  const std::string no_systemd =
      "System has not been booted with systemd as init system (PID 1). Can't operate.";
  // The panel's Error holds this general text, while the tool's own words stay in Result.Stderr;
  // the failing cases check both.
  const std::string failed = "Collection failed or output exceeded its limit. See original output.";
  struct Case {
    std::string name, section;
    std::function<void()> setup;
    std::string error;
    // An exact count, except for the network case, where it is a minimum because the number of
    // interfaces depends on the machine.
    size_t rows;
    std::string stderr_has;
  } cases[] = {
      {"no systemd", "host-services", [&] { shim("systemctl", "echo \"" + no_systemd + "\" >&2; exit 1"); },
       failed, 0, no_systemd},
      {"no docker daemon", "host-docker",
       [&] { shim("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1"); }, failed, 0,
       "Cannot connect to the Docker daemon"},
      {"three containers", "host-docker",
       [&] {
         // Prints one JSON object per line for a, b and c, each name filling both the Names and ID
         // fields, so three rows are expected.
         shim("docker", "for n in a b c; do printf '{\"Names\":\"%s\",\"Image\":\"nginx\",\"State\":\"running\",\"Status\":\"Up\",\"Ports\":\"\",\"ID\":\"id-%s\"}\\n' $n $n; done");
       },
       "", 3, ""},
      {"no containers", "host-docker", [&] { shim("docker", "true"); }, "", 0, ""},
      {"ufw", "host-firewall",
       [&] { shim("ufw", "printf 'Status: active\\n\\n[ 1] 22/tcp ALLOW IN Anywhere\\n'"); }, "", 2, ""},
      {"network", "host-network", [] {}, "", 1, ""},  // at least loopback
  };
  for (Case& c : cases) {
    // Without this the docker shim of one case would still answer in later cases that set up
    // another tool or none.
    std::filesystem::remove_all(shims);
    ASSERT_TRUE(base::MkdirAllPrivate(shims));
    c.setup();
    // Only the ufw case replaces the whole path, so that a firewall tool elsewhere on the device's
    // usual path cannot answer first. The others put the shims in front and keep the rest.
    const std::string path = c.name == "ufw" ? "PATH=" + shims + ":/usr/bin:/bin" : "";
    rig_->shell->SetExecEnvironment(
        {.path_first = path.empty() ? shims : "", .extra = path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path}});
    // Goes through Call directly because Page decodes a HostCommandResult and this answer is a
    // HostPanel, which holds such a result inside it.
    auto answer = Call("ReadHostPanel", "[" + Quote(inst_) + ",\"linux\"," + Quote(c.section) + "]");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Message();
    HostPanel p;
    ASSERT_TRUE(base::FromJSON(*answer, p)) << *answer;
    // A tool that fails does not fail the call: the panel arrives with Error filled, no rows and
    // the original output attached.
    EXPECT_EQ(p.Error, c.error) << c.name << ": " << p.Result.Stderr;
    if (c.name == "network") {
      EXPECT_GE(p.Rows.size(), c.rows) << c.name;
      EXPECT_EQ(p.Backend, "iproute2");
    } else {
      EXPECT_EQ(p.Rows.size(), c.rows) << c.name << ": " << p.Result.Stdout;
    }
    EXPECT_NE(p.Result.Stderr.find(c.stderr_has), std::string::npos) << c.name;
    EXPECT_EQ(p.Result.Instance, inst_);
  }
  rig_->shell->SetExecEnvironment({});
  // host-resources is a valid snapshot section but not a panel, so the two methods accept
  // different sets of names.
  auto bad = Call("ReadHostPanel", "[" + Quote(inst_) + R"(,"linux","host-resources"])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unknown host panel"), std::string::npos);
}

TEST_F(HostE2ETest, AnAITaskScopeBindsDeviceAndPlatform) {
  AITaskScope scope{.Device = inst_, .Mode = "agent", .Platform = "linux"};
  // Compared again after the refusals: an unchanged count means that no shell was opened on the
  // device for them.
  const size_t opens = rig_->shell->Opens().size();
  // Each pair has one part that differs from the scope, first the device and then the platform, so
  // both checks are exercised separately.
  for (auto [device, platform] : std::vector<std::pair<std::string, std::string>>{
           {"ffffffffffffffffffffffffffffffff", "linux"}, {inst_, "darwin"}}) {
    // The scope travels as a context value, so the host method is called directly; the page's
    // method takes no context from its caller.
    base::Context ctx = base::Context::Background().WithValue(aiScopeKey, scope);
    auto r = app_->host().readHostSnapshot(ctx, device, platform, "host-settings");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "AI snapshot outside bound device/platform");
  }
  EXPECT_EQ(rig_->shell->Opens().size(), opens);

  // An owner-native scope runs under its account even with owner mode off.
  scope.Mode = "owner-native";
  scope.Account = "svc-owner";
  // Built again after the scope was edited, so that the call sees the owner-native mode and its
  // account. SetUp left owner mode off, so the route can only come from the scope.
  base::Context ctx = base::Context::Background().WithValue(aiScopeKey, scope);
  auto r = app_->host().readHostSnapshot(ctx, inst_, "linux", "host-settings");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExecutionMode, "owner-native");
  std::lock_guard l(rig_->owner_log->mu);
  EXPECT_EQ(rig_->owner_log->starts.back().Account, "svc-owner");
}

// Changes: the apply runs exactly the reviewed command under the reviewed
// account; anything that changed in between refuses it with nothing run.
TEST_F(HostE2ETest, PreviewedActions) {
  const std::string shims = Path("action-shims");
  const std::string record = Path("actions.log");
  ASSERT_TRUE(base::MkdirAllPrivate(shims));
  for (const char* tool : {"systemctl", "docker", "ufw", "firewall-cmd", "hostnamectl", "timedatectl"}) {
    // Every shim appends its own name and arguments to one log, a line per run, instead of
    // changing anything. The log therefore shows both what ran and how often.
    ASSERT_TRUE(base::WriteFileAtomic(
        shims + "/" + tool,
        base::AsBytes("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record + "\n"),
        {.mode = 0700}));
  }
  rig_->shell->SetExecEnvironment({.path_first = shims, .extra = {}});
  // A log that does not exist reads as empty, so "nothing has run" is a comparison with "" whether
  // or not the file was ever created.
  auto recorded = [&] { return std::filesystem::exists(record) ? ReadAll(record) : std::string(); };
  const std::string request = R"({"section":"host-services","action":"restart","target":"nginx","value":""})";
  // The request is already JSON text and goes in as the third argument without quoting; quoted, it
  // would arrive as a string instead of an object.
  auto preview = [&]() -> base::Result<std::string> {
    return Call("PreviewHostAction", "[" + Quote(inst_) + R"(,"linux",)" + request + "]");
  };
  // The preview's answer is the single argument of the apply: what was shown is handed back whole.
  auto apply = [&](const std::string& reviewed) {
    return Call("ApplyHostAction", "[" + reviewed + "]");
  };

  // SetUp turned owner mode off, so even the preview is refused, before there is anything to
  // apply.
  auto off = preview();
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().Message().find("Owner SSH is required for graphical host changes"),
            std::string::npos);

  Owner(true);
  auto reviewed = preview();
  ASSERT_TRUE(reviewed) << reviewed.error().Message();
  HostActionPreview shown;
  ASSERT_TRUE(base::FromJSON(*reviewed, shown));
  // The target is quoted for the shell and placed after "--", so it cannot be read as an option.
  // The shell strips the quotes, which is why the log below has plain nginx.
  EXPECT_EQ(shown.Command, "systemctl restart -- 'nginx'");
  EXPECT_EQ(shown.Binding.size(), 64u);
  auto ran = apply(*reviewed);
  ASSERT_TRUE(ran) << ran.error().Message();
  HostCommandResult result;
  ASSERT_TRUE(base::FromJSON(*ran, result));
  EXPECT_EQ(result.ExecutionMode, "owner-native");
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  EXPECT_EQ(recorded(), "systemctl restart -- nginx\n");

  // A changed notice is not looked at.
  HostActionPreview noticed = shown;
  noticed.Notice = "whatever";
  // This also shows that a preview can be applied again while nothing it depends on has changed,
  // and that encoding it anew from the struct does no harm. The log then holds two lines.
  ASSERT_TRUE(apply(base::ToJSON(noticed)));
  EXPECT_EQ(recorded(), "systemctl restart -- nginx\nsystemctl restart -- nginx\n");
  // Clears the two runs, so the refusals below can compare the log with an empty string.
  std::filesystem::remove(record);

  const std::string state_path = Path("admin/state.json");
  // Edits the saved pairing behind the running app through a store of its own: load, change the
  // records of this device, save. The app has to notice the new state by itself when the apply
  // comes.
  auto pairing = [&](const std::function<void(state::PairingRecord&)>& change) {
    state::Store store{state_path};
    auto data = store.Load();
    ASSERT_TRUE(data) << data.error().Message();
    for (auto& [key, r] : data->Pairings) {
      if (r.Peer.DeviceInstanceID == inst_) change(r);
    }
    ASSERT_TRUE(store.Save(*data));
  };
  struct Change {
    std::string name;
    // undo must restore exactly what make changed, because the next entry begins with a preview
    // that has to succeed.
    std::function<void()> make, undo;
    std::string error;
  } changes[] = {
      {"ssh user", [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerSSHUser = "admin2"; }); },
       [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerSSHUser = ""; }); },
       "host action changed; review again"},
      {"alias", [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerHostAlias = "other-host"; }); },
       [] { AppTestPeer::change(*app_, [](DesktopConfig& c) { c.Connections[0].OwnerHostAlias = ""; }); },
       "host action changed; review again"},
      {"owner account", [&] { pairing([](state::PairingRecord& r) { r.Permissions.OwnerAccount = "someone-else"; }); },
       [&] { pairing([](state::PairingRecord& r) { r.Permissions.OwnerAccount = "svc-owner"; }); },
       "host action changed; review again"},
      {"owner setting", [] { Owner(false); }, [] { Owner(true); },
       "Owner SSH is required for graphical host changes"},
      {"revoked", [&] { pairing([](state::PairingRecord& r) { r.Status = "revoked"; }); },
       [&] { pairing([](state::PairingRecord& r) { r.Status = "paired"; }); },
       "Owner SSH is required for graphical host changes"},
  };
  for (Change& c : changes) {
    // A new preview for each entry, taken while everything still matches, so the one change that
    // follows is the only reason for a refusal.
    auto fresh = preview();
    ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().Message();
    c.make();
    auto refused = apply(*fresh);
    // Undone before the assertions: a failed one returns from the test, and the changed config or
    // pairing would otherwise stay for the cases after it. Changes of user, alias or account ask
    // for a new review; losing the owner route altogether gives the error about the route.
    c.undo();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << refused.error().Message();
    EXPECT_EQ(recorded(), "") << c.name;
  }

  // A command already running on the device makes the apply busy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  // Occupies the device's slot with a runner that only waits, so nothing runs on the device
  // itself. The runner does not look at its context and returns only once the promise is set.
  auto held = std::async(std::launch::async, [&] {
    return app_->host().executeHostCommandTimed(base::Context::Background(), inst_, 10s,
                                         [&](const base::Context&, hostOutput&, hostOutput&) {
                                           running = true;
                                           released.wait();
                                           return hostRunOutcome{.mode = "agent"};
                                         });
  });
  // The apply must not start before the slot is taken, or it would be admitted and run.
  ASSERT_TRUE(testing::Eventually([&] { return running.load(); }));
  // The preview succeeds while the device is busy; only the apply competes for the slot.
  auto fresh = preview();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  auto busy = apply(*fresh);
  // Set before the checks on busy. A future from std::async waits for its thread when destroyed,
  // so returning on a failed check with the runner still held would hang.
  release.set_value();
  ASSERT_TRUE(held.get());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find(kHostCommandBusy), std::string::npos);
  EXPECT_EQ(recorded(), "");
}

// The software probe under an AI task's scope, the collector running for
// real; package tools from shims where the case needs a given answer.
TEST_F(HostE2ETest, SoftwareProbe) {
  AITaskScope scope{.Device = inst_, .Mode = "agent", .Platform = "linux"};
  const base::Context ctx = base::Context::Background().WithValue(aiScopeKey, scope);
  // Unpacks two layers of JSON: the tool output decodes to a HostCommandResult, and its Stdout is
  // the collector's record. The lambda returns a value, so it cannot use ASSERT; a record that
  // does not parse is reported and replaced by an empty one.
  auto probe = [&](std::string query, std::string layer) {
    aiToolOutput o = app_->host().readSoftwareProbe(ctx, inst_, "linux", query, layer);
    HostCommandResult r;
    EXPECT_TRUE(base::FromJSON(o.output, r)) << o.output;
    auto record = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(record) << r.Stdout << r.Stderr;
    return std::make_tuple(o, r, record.value_or(base::JsonValue()));
  };
  // A missing list gives an empty vector, so a record without the key fails the comparison instead
  // of crashing on null.
  auto texts = [](const base::JsonValue* list) {
    std::vector<std::string> out;
    if (list) {
      for (const base::JsonValue& v : list->Items()) out.push_back(v.Text());
    }
    return out;
  };
  const std::string dir = Path("probe-shims");
  ASSERT_TRUE(base::MkdirAllPrivate(dir));
  // Rebuilds the directory with one shim next to a link to the real python3. When the shim is
  // python3 itself the link is left out and the fake takes its place; an empty tool name leaves
  // the interpreter alone.
  auto only = [&](const std::string& tool, const std::string& body) {
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(base::MkdirAllPrivate(dir));
    // Only the shims and the interpreter: the machine's own tools stay out.
    if (tool != "python3") std::filesystem::create_symlink("/usr/bin/python3", dir + "/python3");
    if (!tool.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + tool, base::AsBytes("#!/bin/sh\n" + body + "\n"),
                                        {.mode = 0700}));
    }
    // The path holds nothing but this directory, so the shim bodies have to manage with what the
    // shell has built in, such as printf and echo.
    rig_->shell->SetExecEnvironment({.path_first = "", .extra = {"PATH=" + dir}});
  };

  // Sixty matching packages: 48 rows and one "result-limit".
  only("dpkg-query", "i=0; while [ $i -lt 60 ]; do printf 'pkg%d\\t1.0\\tinstalled\\n' $i; i=$((i+1)); done");
  {
    auto [o, r, rec] = probe("pkg", "packages");
    EXPECT_TRUE(o.err) << o.err.error().Message();
    EXPECT_EQ(rec.Find("rows")->Items().size(), 48u);
    auto gaps = texts(rec.Find("gaps"));
    // The limit is reported once for the whole list, not once for each of the 12 packages left
    // out.
    EXPECT_EQ(std::count(gaps.begin(), gaps.end(), "result-limit"), 1);
    EXPECT_EQ(r.Stderr, "");
    EXPECT_FALSE(rec.Find("absence_proven")->AsBool());
  }
  // No package manager at all.
  only("", "");
  {
    // Having no package manager is a gap in the record, not an empty success. The list is compared
    // as a whole, so the order of the two gaps counts as well.
    auto [o, r, rec] = probe("nginx", "packages");
    EXPECT_TRUE(rec.Find("rows")->Items().empty());
    EXPECT_EQ(texts(rec.Find("gaps")),
              (std::vector<std::string>{"package-manager-unavailable",
                                        "package-metadata-does-not-cover-custom-or-container-runtimes"}));
  }
  // A process this test starts, found by its own name: one no other run on
  // the machine uses, and short enough to be the process's whole name.
  const std::string process_name = "qp" + base::RandomHex(6).value();
  // Linux names a process after its executable file, so a copy of sleep under this name is enough
  // to find it.
  const std::string named = Path(process_name);
  std::filesystem::copy_file("/bin/sleep", named);
  base::Command sleeper{.Path = named, .Args = {"30"}};
  // The cancel ends the sleeper once the probe is done; its 30 seconds are only an upper bound if
  // the test returns early.
  auto [sleeper_ctx, stop_sleeper] = base::WithCancel(base::Context::Background());
  auto started = base::Process::Start(sleeper_ctx, sleeper);
  ASSERT_TRUE(started) << started.error().Message();
  {
    auto [o, r, rec] = probe(process_name, "processes");
    ASSERT_EQ(rec.Find("rows")->Items().size(), 1u) << r.Stdout;
    EXPECT_EQ(rec.Find("rows")->Items()[0].Find("path")->Text(), named);
  }
  stop_sleeper();
  // Wait collects the ended process. Its error is ignored because a process stopped by a cancel
  // does not end normally.
  base::IgnoreError(started->Wait());
  // Containers, from a docker shim.
  only("docker", "printf 'web\\tnginx:1\\trunning\\ndb\\tpostgres\\texited\\n'");
  {
    auto [o, r, rec] = probe("nginx", "containers");
    // Containers are not filtered by the query: both come back and matches_name tells them apart.
    // The first matches through its image nginx:1, as its name is web.
    ASSERT_EQ(rec.Find("rows")->Items().size(), 2u) << r.Stdout;
    EXPECT_TRUE(rec.Find("rows")->Items()[0].Find("matches_name")->AsBool());
    EXPECT_FALSE(rec.Find("rows")->Items()[1].Find("matches_name")->AsBool());
    EXPECT_EQ(texts(rec.Find("coverage")), std::vector<std::string>{"docker-container-metadata"});
  }
  // A collector that fails: the text comes back with the outcome.
  only("python3", "echo broken >&2; exit 3");
  {
    // Calls the host directly because the probe helper expects Stdout to hold a JSON record, and
    // this collector writes none.
    aiToolOutput o = app_->host().readSoftwareProbe(ctx, inst_, "linux", "nginx", "paths");
    ASSERT_FALSE(o.err);
    EXPECT_EQ(o.err.error().Message(), "software probe unavailable");
    auto outcome = base::As<aiOutcomeError>(o.err.error());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Outcome, "command_failed");
    // The failure travels twice, as a typed error for the caller and as output that still carries
    // the exit code.
    EXPECT_NE(o.output.find(R"("exit_code":3)"), std::string::npos) << o.output;
  }
  // The next probe needs the machine's real package tools, which the shim-only path hides.
  rig_->shell->SetExecEnvironment({});
  // A present package, from the machine's own package database.
  {
    auto [o, r, rec] = probe("bash", "packages");
    // On a machine without dpkg-query only the shape of the record is checked, in the helper.
    if (std::filesystem::exists("/usr/bin/dpkg-query")) {
      EXPECT_FALSE(rec.Find("rows")->Items().empty()) << r.Stdout;
    }
  }
}

// A first attempt cut by the network is tried once more over a fresh
// relay-only session and its output dropped; a refusal is final.
TEST_F(HostE2ETest, ASectionCutByTheNetworkIsRetriedOverTheRelay) {
  const std::string shims = Path("retry-shims");
  // Each run of the shim adds a line to this file and prints the line count, so the output says
  // which attempt produced it. Removing the file starts again at "attempt 1".
  const std::string count = Path("retry-count");
  ASSERT_TRUE(base::MkdirAllPrivate(shims));
  // Each run of the section's tool says which attempt it is.
  ASSERT_TRUE(base::WriteFileAtomic(
      shims + "/docker",
      base::AsBytes("#!/bin/sh\necho >> " + count + "\nprintf 'attempt %s' \"$(wc -l < " + count +
                    ")\"\n"),
      {.mode = 0700}));
  rig_->shell->SetExecEnvironment({.path_first = shims, .extra = {}});
  ASSERT_TRUE(Page("ReadHostSnapshot", "linux", "host-settings"));  // the pooled session is up
  admincore::SessionPool& pool = admincore::CurrentPackage()->Pool();
  // Counts the admin connections the relay has accepted so far; the difference between two calls
  // is the number of new sessions opened over it.
  auto admin_upgrades = [] {
    size_t n = 0;
    for (const auto& u : rig_->relay->Upgrades()) n += u.role == "admin";
    return n;
  };
  auto native_starts = [] {
    std::lock_guard l(rig_->owner_log->mu);
    return rig_->owner_log->starts.size();
  };
  struct Case {
    std::string name;
    bool owner;  // the pairing's owner account: the native route
    testing::DeviceShellFaults faults;
    std::string out, error;
    // Differences, not totals. Two opens are the first attempt and its retry, and one upgrade is
    // the retry's own session, since the first attempt uses the pooled one. A refusal has one open
    // and no upgrade.
    size_t opens, upgrades;
  } cases[] = {
      {"end of stream", false, {.close_after_output = true, .once = true}, "attempt 2", "", 2, 1},
      {"native end of stream", true, {.close_after_output = true, .once = true}, "attempt 2", "",
       2, 1},
      {"permission refused", false, {.deny = "permission-denied", .once = true}, "",
       "shell request denied: permission-denied", 1, 0},
  };
  for (Case& c : cases) {
    Owner(c.owner);
    std::filesystem::remove(count);
    const size_t opens = rig_->shell->Opens().size();
    const size_t upgrades = admin_upgrades();
    const size_t entries = pool.Entries();
    const size_t starts = native_starts();
    // Set after the counts are taken. With once the fault hits the first attempt only and leaves
    // the retry alone; clearing it below keeps an unused fault from reaching a later call.
    rig_->shell->SetFaults(c.faults);
    auto r = Page("ReadHostSnapshot", "linux", "host-docker");
    rig_->shell->SetFaults({});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // An exact match: the first attempt had already printed "attempt 1" before the stream
      // closed, and none of it may appear in front of the retry's text.
      EXPECT_EQ(r->Stdout, c.out) << c.name;
      EXPECT_EQ(r->ExitCode, 0) << c.name;
      EXPECT_EQ(r->ExecutionMode, c.owner ? "owner-native" : "agent") << c.name;
      // Both attempts ran under the pairing's account.
      EXPECT_EQ(native_starts(), starts + (c.owner ? 2 : 0)) << c.name;
      if (c.owner) {
        std::lock_guard l(rig_->owner_log->mu);
        EXPECT_EQ(rig_->owner_log->starts.back().Account, "svc-owner");
      }
    } else {
      ASSERT_FALSE(r) << c.name << ": " << r->Stdout;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Message();
    }
    EXPECT_EQ(rig_->shell->Opens().size(), opens + c.opens) << c.name;
    EXPECT_EQ(admin_upgrades(), upgrades + c.upgrades) << c.name;
    // The retry's session is not left in the pool, and the pooled one is not thrown out because of
    // the cut.
    EXPECT_EQ(pool.Entries(), entries) << c.name;
  }
  // The pooled session still serves the next section without a new one.
  Owner(false);
  // Counted anew, as the cases above added upgrades of their own. An equal count afterwards means
  // the pooled session carried this section.
  const size_t upgrades = admin_upgrades();
  std::filesystem::remove(count);
  auto next = Page("ReadHostSnapshot", "linux", "host-docker");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Stdout, "attempt 1");
  EXPECT_EQ(admin_upgrades(), upgrades);

  // A device that never answers is given up at the attempt's deadline
  // (short here, yet many times what an attempt takes) and tried once more.
  std::unique_ptr<App> quick = NewApp({.hostAttemptTimeout = 3s});
  ASSERT_TRUE(quick);
  std::filesystem::remove(count);
  const size_t opens = rig_->shell->Opens().size();
  rig_->shell->SetFaults({.stall = true, .once = true});
  // Called on the new app directly, since Page always goes to the suite's own.
  auto stalled = quick->host().ReadHostSnapshot(inst_, "linux", "host-docker");
  rig_->shell->SetFaults({});
  ASSERT_TRUE(stalled) << stalled.error().Message();
  // The stalled attempt never reached the shim, so the retry is the first to write the count file
  // and prints "attempt 1", though two shells were opened.
  EXPECT_EQ(stalled->Stdout, "attempt 1");
  EXPECT_EQ(rig_->shell->Opens().size(), opens + 2);
}

TEST_F(HostE2ETest, AdmissionAndShutdown) {
  // Four devices at most, one command each; no queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  // Stands in for a command on a device: it counts itself in and then holds its slot until the
  // promise is set. Four threads wait on that, hence the shared future.
  auto blocker = [&](const base::Context&, hostOutput&, hostOutput&) {
    running++;
    released.wait();
    return hostRunOutcome{.mode = "agent"};
  };
  std::vector<std::future<base::Result<HostCommandResult>>> held;
  // Made-up names are enough, because the runner never contacts a device and admission goes by the
  // name alone.
  for (std::string d : {"d1", "d2", "d3", "d4"}) {
    held.push_back(std::async(std::launch::async, [&, d] {
      return app_->host().executeHostCommandTimed(base::Context::Background(), d, 10s, blocker);
    }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return running == 4; }));
  // d1 is refused because its own command is still running, d5 because four devices are already in
  // use. Both get the same text. The call returns on the test's thread while the slots are still
  // held, which shows that it does not wait for one.
  for (std::string d : {"d1", "d5"}) {
    auto busy = app_->host().executeHostCommandTimed(base::Context::Background(), d, 10s, blocker);
    ASSERT_FALSE(busy) << d;
    EXPECT_EQ(busy.error().Message(), kHostCommandBusy);
  }
  release.set_value();
  for (auto& f : held) EXPECT_TRUE(f.get());
  // By now all slots are free, so the refusal comes from the missing device name and not from the
  // admission limit.
  auto empty = app_->host().executeHostCommandTimed(base::Context::Background(), "", 10s, blocker);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "explicit device instance required");

  // A real command: the same device is busy while it runs, and shutdown
  // ends it at once, with everything it started.
  std::unique_ptr<App> app = NewApp();
  // A separate app, because it refuses commands once shut down and the suite's own must stay
  // usable.
  ASSERT_TRUE(app);
  auto sleeper = std::async(std::launch::async, [&] {
    return app->host().RunHostCommand(inst_, "linux", "sleep 60 & sleep 60");
  });
  // Waits until the device really runs the command; a shutdown before that would not show that a
  // running one is ended.
  ASSERT_TRUE(testing::Eventually([&] { return rig_->shell->ActiveExecs() == 1; }));
  auto second = app->host().RunHostCommand(inst_, "linux", "true");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), kHostCommandBusy);
  const base::MonoTime stop = base::MonoClock::now();
  app->Shutdown(base::Context::Background());
  auto ended = sleeper.get();
  EXPECT_FALSE(ended);
  // The command would last 60 seconds by itself, so ending within 20 means that the shutdown cut
  // it short.
  EXPECT_LT(base::MonoClock::now() - stop, 20s);
  // The device may notice the end slightly after the caller does, so its count is polled instead
  // of read once.
  EXPECT_TRUE(testing::Eventually([&] { return rig_->shell->ActiveExecs() == 0; }));
  // After shutdown the device is idle, yet the command is still refused, with the same busy text.
  auto after = app->host().RunHostCommand(inst_, "linux", "true");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), kHostCommandBusy);
}

}  // namespace
}  // namespace quarrix::desktop
