/*
 * Exercises outside-AI authorization from small request checks up to a whole App with its socket
 * service. The fixture writes a configuration into a temporary directory first, and Make then
 * builds an App that loads it, so a test can place other files or device rows before that call.
 * The derived fixture moves HOME there as well, so that the configuration lies on the default
 * path, where enabling also needs the command-line program and a policy file. Tests call the App's
 * methods directly or through the page's method table and compare three places: the App's memory,
 * the files on disk and the answers given. Many steps build on the state the previous one left, so
 * their order matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/aiauth/policy.h"
#include "internal/aiauth/server.h"
#include "internal/base/files.h"
#include "internal/desktop/access.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/steps.h"
#include "internal/desktop/externalai/internal.h"
#include "internal/desktop/test_support.h"
#include "testing/services/aicli/aicli.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or removes one environment variable for the lifetime of the object, then puts back what was
// there before. A variable that was unset before is removed again rather than left as an empty
// string.
class Env {
 public:
  // A null value removes the variable. The old value is copied before the change, because the
  // pointer from getenv may not survive setenv. Only the pointer of name is kept, so it must
  // outlive the object; string literals do.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Checks two separate answers about one request: whether it is refused outright, and whether it
// needs the owner's approval. A private key or password file is refused and reports no approval
// need, while a file such as .env passes the guard but needs approval.
TEST(ExternalAIRequests, PathGuardAndSensitiveReads) {
  struct Case {
    const char* op;
    const char* path;
    std::string refused;  // "" when accepted
    bool approval;
  };
  // The rows mark the edges of the rules. server.KEY shows that letter case does not matter,
  // "file." shows that the bare prefix is enough to count as a file operation, and exec with
  // /etc/shadow shows that the path is ignored for other operations.
  const Case cases[] = {
      {"file.read", "/etc/hosts", "", false},
      {"file.read", "/home/me/.ssh/id_ed25519", "AI file tools cannot access SSH private keys",
       false},
      {"file.write", "/etc/shadow",
       "AI file tools cannot access private identity or password files", false},
      {"file.download", "/srv/app/.env", "", true},
      {"file.list", "/root/.kube/config", "", true},
      {"file.read", "/srv/tls/server.KEY", "", true},
      {"file.", "/srv/.env", "", true},
      {"exec", "/etc/shadow", "", false},
      {"inspect", "", "", false},
  };
  for (const Case& c : cases) {
    aiauth::Request r;
    r.Operation = c.op;
    r.Path = c.path;
    auto v = validateExternalAIRequest(r);
    EXPECT_EQ(v ? "" : v.error().Message(), c.refused) << c.op << " " << c.path;
    EXPECT_EQ(externalAINeedsApproval(r), c.approval) << c.op << " " << c.path;
  }
}

// The limit is inclusive: four bytes pass with a limit of 4 and fail with 3, and an empty file
// passes with 0. The error text is fixed, so it names 32 MiB even when the limit passed in is 3 or
// 100.
TEST(ExternalAITransfer, BoundedReadOfTheLocalCopy) {
  TempDir dir;
  WriteMode(dir / "four", "1234");
  WriteMode(dir / "empty", "");
  fs::create_directory(dir / "folder");
  // The link leads to a readable four-byte file, far below the limit of 100 used for it, so its
  // refusal can only come from being a link.
  fs::create_symlink(dir / "four", dir / "link");
  struct Case {
    std::string name;
    int64_t limit;
    std::string want;  // content, or the error
    bool ok;
  };
  const Case cases[] = {
      {"four", 4, "1234", true},
      {"empty", 0, "", true},
      {"four", 3, "transfer exceeds 32 MiB", false},
      {"folder", 100, "transfer exceeds 32 MiB", false},
      {"link", 100, "transfer exceeds 32 MiB", false},
  };
  for (const Case& c : cases) {
    auto got = readBoundedExternalFile(dir / c.name, c.limit);
    // This has to be a fatal check: the next line reads either the content or the error, depending
    // on which one is expected.
    ASSERT_EQ(bool(got), c.ok) << c.name;
    EXPECT_EQ(got ? std::string(base::AsString(*got)) : got.error().Message(), c.want) << c.name;
  }
  // A missing file only has to fail; its error text is left open, unlike that of the folder and
  // the link.
  EXPECT_FALSE(readBoundedExternalFile(dir / "missing", 10));
}

// An App on a configuration of its own with one configured device "d1".
class ExternalAITest : public ::testing::Test {
 protected:
  // Only writes the configuration file. The App is built later by Make, so a test can still
  // replace this configuration or add a store before anything is loaded.
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    cfg_path = dir / "desktop/config.json";
    DesktopConfig cfg = ValidConfig();
    cfg.Connections = {Profile("d1", "web-1")};
    cfg.SelectedInstance = "d1";
    auto w = writeConfig(cfg_path, cfg);
    ASSERT_TRUE(w) << w.error().Message();
  }
  // cli_check bounds the command-line program's capability check: a program
  // that answers must never meet it, however slow the machine.
  void Make(std::string home = "", base::Duration cli_check = 120s) {
    AppOptions o{.configPath = cfg_path, .home = std::move(home)};
    o.listDevices = [this](App&) -> base::Result<std::vector<admincore::DeviceView>> {
      return rows;
    };
    o.externalAICLITimeout = cli_check;
    auto made = App::NewAppWith(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }
  // Members are destroyed in reverse order, so app goes first, while the directory it works in and
  // the rows its callback reads still exist. Keep app last.
  TempDir dir;
  std::string cfg_path;
  std::vector<admincore::DeviceView> rows;
  std::unique_ptr<App> app;
};

// Zero hours stands for the default and is stored as 3, while -1 is refused like 8761. A refused
// save leaves the earlier value alone, which is why the last two rows expect the 1 stored by the
// third.
TEST_F(ExternalAITest, SettingsOffTheDefaultPath) {
  Make();
  struct Case {
    int64_t hours;
    std::string refused;
    int64_t stored;
  };
  const Case cases[] = {
      {0, "", 3},
      {8760, "", 8760},
      {1, "", 1},
      {8761, "default authorization duration must be 1–8760 hours", 1},
      {-1, "default authorization duration must be 1–8760 hours", 1},
  };
  for (const Case& c : cases) {
    // Enabling here runs no capability check: the program is missing.
    auto s = app->externalAI().SaveExternalAISettings({.Enabled = true, .DefaultHours = c.hours});
    EXPECT_EQ(s ? "" : s.error().Message(), c.refused) << c.hours;
    EXPECT_EQ(app->core().GetConfig().AIAuthorization.DefaultHours, c.stored) << c.hours;
    EXPECT_TRUE(app->core().GetConfig().AIAuthorization.Enabled);
  }
  // Memory and file must agree after the refused saves: the file also holds 1 hour. Away from the
  // default path no policy file is written beside the configuration.
  auto reread = readConfigFile(cfg_path, ValidConfig());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->AIAuthorization, (AIAuthorizationSettings{true, 1}));
  EXPECT_FALSE(fs::exists(dir / "desktop/ai-policy.json"));

  ExternalAIView view = app->externalAI().GetExternalAIAuthorizations();
  // Compares the exact text: empty lists appear as [] and the error member is left out when there
  // is none.
  EXPECT_EQ(base::ToJSON(view),
            R"({"settings":{"enabled":true,"default_hours":1},"grants":[],"approvals":[]})");
}

// Covers the refusals of a grant request. Both devices are configured but have the state
// "retired", so the test can see which name the error uses for a device and which check speaks
// first.
TEST_F(ExternalAITest, GrantsThroughThePage) {
  DesktopConfig cfg = ValidConfig();
  cfg.Connections = {Profile("d1", "web-1"), Profile("d2", "web-2")};
  cfg.SelectedInstance = "d1";
  cfg.DeviceLabels["d1"] = DeviceLabel{.Name = ""};
  cfg.DeviceLabels["d2"] = DeviceLabel{.Name = "Edge"};
  // Overwrites the configuration from SetUp, which has to happen before Make because the App loads
  // the file when it is built.
  ASSERT_TRUE(writeConfig(cfg_path, cfg));
  rows = {Device("d1", "retired"), Device("d2", "retired")};
  rows[0].Subject = "web-1";
  rows[1].Subject = "web-2";
  Make();
  auto off = app->externalAI().CreateExternalAIAuthorization({"d1"}, "read", 1, "n");
  ASSERT_FALSE(off);
  // A label with an empty name names the device by its subject.
  EXPECT_EQ(off.error().Message(), "web-1: device is not actively paired");
  auto named = app->externalAI().CreateExternalAIAuthorization({"d2"}, "read", 1, "n");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "Edge: device is not actively paired");
  // With one retired and one unknown device the error speaks of d1, the first in the list. The
  // next call passes the unknown one alone to reach its own message.
  auto missing = app->externalAI().CreateExternalAIAuthorization({"d1", "nope"}, "read", 1, "n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "web-1: device is not actively paired");
  auto unknown = app->externalAI().CreateExternalAIAuthorization({"nope"}, "read", 1, "n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "device has no configured connection");

  // The binding hook: a subject that no longer matches the entry.
  auto changed = app->externalAI().externalAIBinding({.Subject = "other", .Instance = "d1"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "device identity changed");

  EXPECT_FALSE(app->externalAI().RevokeExternalAIAuthorization("nope"));
  EXPECT_FALSE(app->externalAI().DecideExternalAIOperation("nope", true));
}

// The service answers some refusals from what the App publishes of its gate
// and switch: each change shows on the very next call of a kept-alive
// connection, as the hooks themselves would answer.
TEST_F(ExternalAITest, PublishedSwitchesFollowEveryChange) {
  Make();
  auto m = app->externalAI().externalAIManager();
  ASSERT_TRUE(m);
  auto server = aiauth::StartServer(base::Context::Background(),
                                    dir / ".quarrix-ai/endpoint.json", **m);
  ASSERT_TRUE(server) << server.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto conn = testing::aicli::KeptAlive::Dial(ctx, (*server)->SocketPath());
  ASSERT_TRUE(conn);
  // Has the shape of a token, but this test creates no grant, so nothing can match it. With the
  // gate open and the switch on, the answer is therefore authorization_invalid, which sets that
  // state apart from the two earlier refusals.
  const std::string unknown = "qxai1_" + std::string(22, 'A') + "." + std::string(43, 'B');
  struct Step {
    const char* name;
    std::function<void()> change;
    bool open, enabled;
    std::string want;
  };
  // Each step starts from the state the one before left. Sealing while the switch is on must
  // answer update_in_progress, and unsealing must bring back authorization_invalid without another
  // save. The last step changes the configuration through the test peer instead of the settings
  // call, so publishing must not depend on that call.
  const Step steps[] = {
      {"as loaded", [] {}, true, false, "authorization_disabled"},
      {"switched on", [&] { ASSERT_TRUE(app->externalAI().SaveExternalAISettings({.Enabled = true})); }, true,
       true, "authorization_invalid"},
      {"sealed", [&] { app->core().setSealed(true); }, false, true, "update_in_progress"},
      {"unsealed", [&] { app->core().setSealed(false); }, true, true, "authorization_invalid"},
      {"sealed when idle", [&] { ASSERT_TRUE(app->core().sealForUpdate()); }, false, true,
       "update_in_progress"},
      {"unsealed again", [&] { app->core().setSealed(false); }, true, true, "authorization_invalid"},
      {"switched off", [&] { ASSERT_TRUE(app->externalAI().SaveExternalAISettings({.Enabled = false})); },
       true, false, "authorization_disabled"},
      {"changed in place",
       [&] { AppTestPeer::change(*app, [](DesktopConfig& c) { c.AIAuthorization.Enabled = true; }); },
       true, true, "authorization_invalid"},
  };
  for (const Step& st : steps) {
    st.change();
    // The published values are read before the request, so a stale one is caught here even if the
    // answer happened to be right. Enabled is also compared with the live configuration.
    const aiauth::Switches now = (*m)->Published();
    EXPECT_EQ(now.GateOpen, st.open) << st.name;
    EXPECT_EQ(now.Enabled, st.enabled) << st.name;
    EXPECT_EQ(now.Enabled, app->core().GetConfig().AIAuthorization.Enabled) << st.name;
    auto r = conn->Call(unknown, R"({"operation":"devices"})");
    ASSERT_TRUE(r) << st.name << ": " << r.error().Message();
    // The closing quote is part of the searched text, so a longer code that merely begins with the
    // expected word does not match.
    EXPECT_NE(r->body.find(R"("code":")" + st.want + "\""), std::string::npos)
        << st.name << ": " << r->body;
  }
  cancel();
  ASSERT_TRUE((*server)->Close());
}

TEST_F(ExternalAITest, ACorruptStoreFailsEveryOperationButTheView) {
  // The broken store is in place before the App exists, so the first use of the Manager meets it.
  WriteMode(dir / "desktop/ai-access/authorizations.json", "{not json");
  ::chmod((dir / "desktop/ai-access").c_str(), 0700);
  Make();
  auto m = app->externalAI().externalAIManager();
  ASSERT_FALSE(m);
  const std::string err = m.error().Message();
  EXPECT_FALSE(err.empty());
  // Every operation must return the very error of the failed build, even a call with made-up
  // identifiers and a save that only disables.
  EXPECT_EQ(app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 5}).error().Message(),
            err);
  EXPECT_EQ(app->externalAI().CreateExternalAIAuthorization({"d1"}, "read", 1, "n").error().Message(), err);
  EXPECT_EQ(app->externalAI().RevokeExternalAIAuthorization("g").error().Message(), err);
  EXPECT_EQ(app->externalAI().DecideExternalAIOperation("a", true).error().Message(), err);
  // The loaded configuration still holds 0 hours, so the save stopped before it changed anything.
  // The view below shows 3 for the same state, since it fills in the default for display.
  EXPECT_EQ(app->core().GetConfig().AIAuthorization.DefaultHours, 0) << "nothing saved";
  // Through the page: the view never fails and shows the error.
  Access access(app.get(), [] { return base::Ok(); });
  ASSERT_TRUE(CallMethod(access, "Unlock", "[]"));
  auto view = CallMethod(access, "GetExternalAIAuthorizations", "[]");
  ASSERT_TRUE(view) << view.error().Message();
  std::string want =
      R"({"settings":{"enabled":false,"default_hours":3},"grants":[],"approvals":[],"error":)";
  // The error goes in as an escaped JSON string, so quotes or backslashes in its text cannot spoil
  // the comparison.
  base::AppendJSONString(want, err);
  EXPECT_EQ(*view, want + "}");
  auto saved =
      CallMethod(access, "SaveExternalAISettings", R"([{"enabled":false,"default_hours":5}])");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), err);
  // The failed build is final.
  WriteMode(dir / "desktop/ai-access/authorizations.json", R"({"version":1,"grants":[]})");
  // The store is now valid, yet the same App still returns the first error.
  EXPECT_EQ(app->externalAI().externalAIManager().error().Message(), err);
}

// An empty path is a passing condition, unlike a broken store: the error is not kept, and the same
// App builds its Manager once the path is back.
TEST_F(ExternalAITest, EmptyConfigurationPathIsNotRecorded) {
  Make();
  AppTestPeer::setConfigPath(*app, "");
  auto m = app->externalAI().externalAIManager();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "local configuration path unavailable");
  AppTestPeer::setConfigPath(*app, cfg_path);
  EXPECT_TRUE(app->externalAI().externalAIManager());
}

// On the default configuration path: the command-line program's check and
// the policy file.
class ExternalAIDefaultPathTest : public ExternalAITest {
 protected:
  // Runs in place of the base SetUp, and the order matters. HOME is set and XDG_CONFIG_HOME
  // removed before the default path is asked for, so that it falls under the temporary home. The
  // configuration, the policy paths and the program copy are ready before Make builds the App.
  void SetUp() override {
    home_ = dir / "home";
    home_env_.emplace("HOME", home_.c_str());
    xdg_env_.emplace("XDG_CONFIG_HOME", nullptr);
    auto def = aiauth::DefaultConfigPath();
    ASSERT_TRUE(def);
    cfg_path = *def;
    ASSERT_EQ(cfg_path, home_ + "/.config/quarrix/desktop/config.json");
    DesktopConfig cfg = ValidConfig();
    ASSERT_TRUE(writeConfig(cfg_path, cfg));
    // The hook is shared by the whole process, so the original is kept for TearDown. The
    // replacement captures this fixture and must not stay installed after it is gone.
    saved_paths_ = aiauth::policyConfigPaths;
    aiauth::policyConfigPaths = [this]() -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{policy_, cfg_path};
    };
    fs::create_directories(home_ + "/.local/bin");
    fs::copy_file(QUARRIX_TEST_AICLI, home_ + "/.local/bin/quarrix");
    Make(home_);
  }
  void TearDown() override { aiauth::policyConfigPaths = saved_paths_; }
  // Writes a mode next to the program copy, which decides how its capability check turns out. It
  // can be changed between calls without rebuilding the App.
  void Knob(const std::string& mode) { WriteMode(home_ + "/.local/bin/capabilities", mode); }

  std::string home_;
  std::string policy_ = dir / "account/quarrix/desktop/ai-policy.json";
  std::optional<Env> home_env_, xdg_env_;
  std::function<base::Result<std::vector<std::string>>()> saved_paths_;
};

TEST_F(ExternalAIDefaultPathTest, TheCommandLineProgramsCheck) {
  // The cases control only the copy under home_, so a system-wide program would make the result
  // depend on the machine.
  if (fs::exists("/usr/local/bin/quarrix")) GTEST_SKIP() << "a system-wide program is installed";
  const std::string outdated =
      "Update the local Sorvane CLI to Beta 7 or later before enabling AI authorization";
  struct Case {
    std::string knob;
    std::string want;
    base::Duration check = 120s;
  };
  // A different answer, an empty one, a failing run and a stall all lead to the same message,
  // because the owner's remedy is the same for each.
  const Case cases[] = {
      {"ok", ""},
      {"other", outdated},
      {"empty", outdated},
      {"fail", outdated},
      // Only the stall meets a short deadline.
      {"sleep", outdated, 300ms},
  };
  for (const Case& c : cases) {
    // The deadline is an option given when the App is built, so every case needs an App of its
    // own.
    Make(home_, c.check);
    Knob(c.knob);
    auto s = app->externalAI().requireExternalAICLI();
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.knob;
  }
  // Goes back to the long deadline after the 300 ms case, so the next failure comes from the
  // removed program alone.
  Make(home_);
  fs::remove(home_ + "/.local/bin/quarrix");
  EXPECT_EQ(app->externalAI().requireExternalAICLI().error().Message(), outdated) << "missing program";
  // Disabling needs no program.
  EXPECT_TRUE(app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 24}));
  EXPECT_EQ(app->externalAI().SaveExternalAISettings({.Enabled = true, .DefaultHours = 24}).error().Message(),
            outdated);
  EXPECT_FALSE(app->core().GetConfig().AIAuthorization.Enabled);
}

// A save changes two files, and a failure with the policy must leave both the configuration and
// the App's memory as they were. Three failures are tried: a policy file with wide permissions, a
// policy place that cannot be found, and a folder where the file should be.
TEST_F(ExternalAIDefaultPathTest, PolicyWrittenWithTheConfigurationOrNeither) {
  Knob("ok");
  ASSERT_TRUE(app->externalAI().SaveExternalAISettings({.Enabled = true, .DefaultHours = 0}));
  EXPECT_EQ(ReadAll(policy_), R"({"ai_authorization":{"enabled":true,"default_hours":3}})");
  EXPECT_EQ(app->core().GetConfig().AIAuthorization, (AIAuthorizationSettings{true, 3}));

  // A policy file others may read: refused, and the configuration goes back.
  const std::string before = ReadAll(cfg_path);
  ::chmod(policy_.c_str(), 0644);
  // Both values differ from the stored {true, 3}, so a half-finished restore of either would show
  // in the checks below.
  auto s = app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 24});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unsafe AI authorization destination");
  EXPECT_EQ(ReadAll(cfg_path), before);
  EXPECT_EQ(app->core().GetConfig().AIAuthorization, (AIAuthorizationSettings{true, 3}));
  EXPECT_EQ(ReadAll(policy_), R"({"ai_authorization":{"enabled":true,"default_hours":3}})");

  // When putting the configuration back fails too, both errors come back,
  // one per line.
  const std::string folder = fs::path(cfg_path).parent_path().string();
  // Runs in the middle of a save, once the new configuration is on disk. It moves the folder away
  // and puts a plain file in its place, so the attempt to restore the configuration has nowhere to
  // write.
  aiauth::policyConfigPaths = [&]() -> base::Result<std::vector<std::string>> {
    fs::rename(folder, folder + ".moved");
    WriteMode(folder, "not a folder");
    return base::Error("policy place gone");
  };
  auto both = app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 24});
  ASSERT_FALSE(both);
  const std::string text = both.error().Message();
  // The policy error comes first. The size check then proves that some text follows the line
  // break, without fixing the system's wording.
  EXPECT_TRUE(text.starts_with("policy place gone\n")) << text;
  EXPECT_GT(text.size(), std::string("policy place gone\n").size()) << text;
  EXPECT_EQ(app->core().GetConfig().AIAuthorization, (AIAuthorizationSettings{true, 3}));
  // The plain file has to go before the folder can take its name back.
  fs::remove(folder);
  fs::rename(folder + ".moved", folder);
  // The file keeps what could not be taken back; the console does not.
  EXPECT_NE(ReadAll(cfg_path), before);
  // Restores the file by hand, so that the last case starts with file and memory in agreement.
  WriteMode(cfg_path, before);
  aiauth::policyConfigPaths = [this]() -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{policy_, cfg_path};
  };

  // A folder in the file's place: refused the same way.
  fs::remove(policy_);
  fs::create_directory(policy_);
  auto in_place = app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 24});
  ASSERT_FALSE(in_place);
  EXPECT_EQ(app->core().GetConfig().AIAuthorization, (AIAuthorizationSettings{true, 3}));
  EXPECT_EQ(ReadAll(cfg_path), before);
}

// An installation step adds its device to the file while it runs; a
// refused policy puts the settings back without losing that connection.
TEST_F(ExternalAIDefaultPathTest, RefusedPolicyKeepsAnInstallationsConnection) {
  Knob("ok");
  ASSERT_TRUE(app->externalAI().SaveExternalAISettings({.Enabled = true, .DefaultHours = 3}));
  {
    // Engages the field that stands for a running installation. The inner scope releases the mutex
    // before the App is called again.
    std::lock_guard lock(app->core().mu);
    app->core().adoptConnectionsBeyond.emplace();
  }
  // Works on a copy and writes it straight to disk, as an installation step would, so the App's
  // own configuration does not contain the new connection.
  DesktopConfig script = app->core().GetConfig();
  script.Connections.push_back(Profile("00112233445566778899aabbccddeeff", "web-01"));
  script.SelectedInstance = script.Connections.back().Instance;
  base::Status wrote = writeConfig(cfg_path, script);
  ASSERT_TRUE(wrote) << wrote.error().Message();

  ::chmod(policy_.c_str(), 0644);
  ASSERT_FALSE(app->externalAI().SaveExternalAISettings({.Enabled = false, .DefaultHours = 24}));
  auto file = readConfigFile(cfg_path, DesktopConfig{});
  ASSERT_TRUE(file) << file.error().Message();
  // Both must hold in one file: the settings are back at {true, 3}, and the connection added
  // behind the App's back is still there.
  EXPECT_EQ(file->AIAuthorization, (AIAuthorizationSettings{true, 3}));
  ASSERT_EQ(file->Connections.size(), 1u);
  EXPECT_EQ(file->Connections[0].Instance, "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace quarrix::desktop
