/*
 * Pins what the page can rely on when it calls the program: which methods exist, in what order a
 * call is checked, the exact text of results and errors, and the generated TypeScript. The
 * Dispatch fixture builds an App over a temporary directory and sends JSON argument text through
 * CallMethod, flattening success and failure into one string that case tables can compare. Each
 * fixture starts locked, so a test about arguments or operations has to call Unlock first or it
 * sees only the lock error. The table and declaration tests need no App and read the method table
 * or its output directly.
 */
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/desktop/workspace/dialogs.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

TEST(MethodTable, EveryMethodHasOneRow) {
  const auto& table = methodTable();
  // The count is exact, so adding or removing a row means changing this number too.
  EXPECT_EQ(table.size(), 158u);
  std::set<std::string> names;
  std::set<std::string> ungated;
  for (const MethodRow& r : table) {
    EXPECT_TRUE(names.insert(r.name).second) << "twice: " << r.name;
    if (!r.gated) ungated.insert(r.name);
    // The three own rows still count towards the name and gate sets above; only the operation
    // checks below skip them.
    if (r.own) continue;
    if (r.op) {
      // The forwarder decodes into the App method's own parameter types.
      std::vector<ArgKind> declared;
      for (const MethodArg& a : r.args) declared.push_back(a.kind);
      // Vector equality covers number, order and kind: a row declaring string, int for an
      // operation taking string, uint32 fails here.
      EXPECT_EQ(r.opKinds, declared) << r.name;
      EXPECT_TRUE(r.missing.empty()) << r.name;
    } else {
      // Together with the branch above, a row that is not Access's own has either an operation or
      // a missing feature's name, not both and not neither.
      EXPECT_FALSE(r.missing.empty()) << r.name;
    }
  }
  // Comparing whole sets catches a method that loses its gate as well as one that gains it.
  // Ungated does not mean open while locked: GetDesktopUpdate is in this set, yet the dispatch
  // test below expects the lock error for it.
  const std::set<std::string> want_ungated = {
      "Unlock", "IsUnlocked", "AcknowledgeUpdateStartup", "GetDesktopUpdate", "CheckDesktopUpdate",
      "DownloadDesktopUpdate", "InstallDesktopUpdate", "RollbackDesktopUpdate", "CancelDesktopUpdate"};
  EXPECT_EQ(ungated, want_ungated);
}

// GoogleTest constructs a new fixture for each test, so lock state, seal and saved configuration
// do not carry over from one test to the next.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device list is fixed to the single device p1, which is why the cases use "p1" for a
    // paired device and "gone" or "nope" for an unknown one.
    auto made = App::NewAppWith({.configPath = dir / "config.json",
                                 .listDevices = [](App&) -> base::Result<std::vector<admincore::DeviceView>> {
                                   return std::vector{Device("p1")};
                                 }});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    app = std::move(*made);
    access = std::make_unique<Access>(app.get(), [] { return base::Ok(); });
  }
  // The activity count is read after refused calls as well as successful ones, so an activity left
  // open is reported under the method that left it and not in some later call.
  std::string Call(std::string_view method, std::string_view args) {
    auto r = CallMethod(*access, method, args);
    EXPECT_EQ(app->core().activityCount(), 0) << method;  // every way out ends the activity
    return r ? "ok " + *r : "error " + r.error().Message();
  }
  // Members are destroyed in reverse order: Access goes before the App whose raw pointer it was
  // given, and the App before the directory its configuration path lies in.
  TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<Access> access;
};

const std::string kLocked = "error desktop-locked: unlock with this computer's local identity first";
const std::string kSealed =
    "error update_in_progress: console is restarting for an update; retry after restart";

// One App passes through locked, locked and sealed, sealed, and open states in turn, so the steps
// depend on their order.
TEST_F(Dispatch, LockThenGateThenOperation) {
  struct Case {
    std::string method, args, want;
  };
  auto run = [&](const std::vector<Case>& cases, std::string_view state) {
    for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.args), c.want) << state << ": " << c.method;
  };
  // The malformed GetConfig and UpdateDeviceRegion calls get the lock error and not an argument
  // error, which shows that the lock is checked first. Unlock has its arguments checked even while
  // locked, and AcknowledgeUpdateStartup runs without an unlock.
  run({{"GetConfig", "[]", kLocked},
       {"GetConfig", "[1]", kLocked},
       {"GetConfig", R"({"a":1})", kLocked},
       {"UpdateDeviceRegion", R"(["p1", 5])", kLocked},
       {"ExportDeviceInventory", R"(["a\u0000b"])", kLocked},
       {"Unlock", "[1]", "error Unlock takes 0 arguments, got 1"},
       {"GetDesktopUpdate", "[]", kLocked},
       {"StartShellForDevice", R"(["p1", 24, 80])", kLocked},
       {"IsUnlocked", "[]", "ok false"},
       {"AcknowledgeUpdateStartup", "[]", "ok null"}},
      "locked");
  // Both refusals now apply, and the lock's message must win.
  app->core().setSealed(true);
  run({{"GetConfig", "[]", kLocked}}, "locked and sealed");
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  // InstallDesktopUpdate fails with its own message instead of the sealed one, which proves that
  // an ungated method reaches its operation while the gate is closed.
  run({{"GetConfig", "[]", kSealed},
       {"RecordDeviceUse", R"(["p1"])", kSealed},
       {"GetDesktopUpdate", "[]",
        "ok " + base::ToJSON(UpdateView{.Current = std::string(buildinfo::Version()), .State = "idle"})},
       {"InstallDesktopUpdate", "[]", "error install Sorvane in /Applications before using in-app updates"},
       {"IsUnlocked", "[]", "ok true"}},
      "sealed");
  app->core().setSealed(false);
  run({{"StartShellForDevice", R"(["nope", 24, 80])", "error selected device has no connection profile"},
       {"GetChecks", "[]", R"(ok {"policies":[],"statuses":[],"reports":[]})"},
       {"UpdateDeviceRegion", R"(["p1", " eu "])", "ok null"},
       {"UpdateDeviceRegion", R"(["gone", "eu"])", "error exact paired device required"},
       {"UpdateDeviceLabel", R"(["p1", null, "note"])", "ok null"}},
      "unlocked");
  // The region was sent as " eu " and is stored trimmed. The later label update, with null for its
  // second argument, set the remark and left that region in place.
  const DeviceLabel want{.Remark = "note", .Region = "eu"};
  EXPECT_EQ(app->core().GetConfig().DeviceLabels.at("p1"), want);
  EXPECT_EQ(Call("GetConfig", "[]"), "ok " + base::ToJSON(app->core().GetConfig()));
}

TEST_F(Dispatch, ArgumentsAreCheckedBeforeAnythingRuns) {
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  struct Case {
    std::string method, args, want;
  };
  // Messages number arguments from 1. The value 4294967296 is 2^32, one more than an unsigned
  // 32-bit integer holds, so it must be refused and not wrapped to 0. The text "[] []" starts with
  // a valid array, so the whole text has to be parsed for it to fail.
  const Case cases[] = {
      {"NoSuchMethod", "[]", "error unknown method \"NoSuchMethod\""},
      {"GetConfig", R"({"a":1})", "error arguments of GetConfig must be a JSON array"},
      {"GetConfig", "[] []", "error arguments of GetConfig must be a JSON array"},
      {"GetConfig", "[1]", "error GetConfig takes 0 arguments, got 1"},
      {"UpdateDeviceRegion", R"(["p1"])", "error UpdateDeviceRegion takes 2 arguments, got 1"},
      {"UpdateDeviceRegion", R"(["p1", 5])", "error argument 2 (region) of UpdateDeviceRegion must be a string"},
      {"UpdateDeviceDetails", R"(["p1", "n", "r", "c", "yes"])", "error argument 5 (pinned) of UpdateDeviceDetails must be a boolean"},
      {"StartShellForDevice", R"(["p1", -1, 80])", "error argument 2 (rows) of StartShellForDevice must be an unsigned 32-bit integer"},
      {"StartShellForDevice", R"(["p1", 24, 4294967296])", "error argument 3 (columns) of StartShellForDevice must be an unsigned 32-bit integer"},
      {"StartTunnelForDevice", R"(["p1", "a", "b", 1.5])", "error argument 4 (minutes) of StartTunnelForDevice must be an integer"},
      {"CreateExternalAIAuthorization", R"([["a", 1], "read", 0, "n"])", "error argument 1 (deviceInstances) of CreateExternalAIAuthorization must be a list of strings"},
      {"SaveCheckPolicy", R"(["x", true])", "error argument 1 (policy) of SaveCheckPolicy must be a CheckPolicy object"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.method, c.args), c.want) << c.method << " " << c.args;
  // A record's own members are checked by its decoder, naming the argument.
  std::string bad = Call("SaveConfig", R"([{"connections":"none"}])");
  EXPECT_TRUE(bad.starts_with("error argument 1 (configuration) of SaveConfig: ")) << bad;
  // Neither the unlock nor any refused call above may have written the configuration file.
  EXPECT_EQ(std::filesystem::exists(app->core().ConfigPath()), false);
}

// A NUL would cut a path short where it reaches the system: every argument
// that names a file or folder refuses it, and nothing is created.
TEST_F(Dispatch, PathArgumentsRefuseNUL) {
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  const std::string cut = dir / "inv1";
  EXPECT_EQ(Call("ExportDeviceInventory", R"([")" + cut + R"(\u0000/etc/x"])"),
            "error argument 1 (outputPath) of ExportDeviceInventory must not contain a NUL character");
  EXPECT_FALSE(std::filesystem::exists(cut));
  size_t checked = 0;
  for (const MethodRow& r : methodTable()) {
    for (size_t i = 0; i < r.args.size(); i++) {
      const std::string& name = r.args[i].name;
      // Path arguments are recognised by name alone, so a new one needs one of these two endings
      // to be covered by this loop.
      if (!name.ends_with("Path") && !name.ends_with("Directory")) continue;
      std::string args = "[";
      for (size_t j = 0; j < r.args.size(); j++) args += std::string(j ? "," : "") + (j == i ? R"("a\u0000b")" : "null");
      args += "]";
      EXPECT_EQ(Call(r.name, args), "error argument " + std::to_string(i + 1) + " (" + name + ") of " + r.name +
                                        " must not contain a NUL character");
      checked++;
    }
  }
  // Without a floor, renaming the arguments could leave the loop matching nothing and still
  // passing.
  EXPECT_GT(checked, 20u);
  // A name that is not a path may hold one.
  EXPECT_EQ(Call("UpdateDeviceRegion", R"(["gone", "a\u0000b"])"), "error invalid device region");
}

TEST_F(Dispatch, RecordsTakeZeroForMissingKeysAndIgnoreUnknownOnes) {
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  DesktopConfig page = app->core().GetConfig();
  page.Language = "en-US";
  std::string text = base::ToJSON(page);
  // Position 1 is just after the opening brace. The trailing comma is valid because the encoded
  // record has at least its language after it.
  text.insert(1, R"("from_a_newer_page":{"x":[1,2]},)");
  ASSERT_EQ(Call("SaveConfig", "[" + text + "]"), "ok null");
  EXPECT_EQ(app->core().GetConfig().Language, "en-US");
  // Without state_path the record is refused by the configuration's rules.
  EXPECT_EQ(Call("SaveConfig", R"([{"language":"en-US"}])"),
            "error state path, key directory, and a valid key store are required");
}

// A save tells an empty list the page gave ([]) from one it left out: the
// first differs from the stored record's absent list, so it is a device
// change, refused while a shell is open.
TEST_F(Dispatch, SaveTellsEmptyListsFromAbsentOnes) {
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  // The registered shell stays open for the whole test, so a save that counts as a device change
  // is refused while a language change still goes through.
  app->workspace().registerShell("s1", {});
  DesktopConfig page = app->core().GetConfig();
  page.Language = "en-US";
  const std::string text = base::ToJSON(page);  // empty lists are left out
  const std::string busy =
      "error finish active file, Shell and Tunnel operations before changing device configuration";
  // The first row is the baseline, and null behaves like a missing key. Each non-empty text ends
  // in a comma because it is inserted before the existing members.
  const struct {
    std::string members;
    std::string want;
  } cases[] = {
      {"", "ok null"},
      {R"("connections":null,"p2p_stun":null,)", "ok null"},
      {R"("connections":[],)", busy},
      {R"("p2p_stun":[],)", busy},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps inserted members from piling up.
    std::string with = text;
    with.insert(1, c.members);
    EXPECT_EQ(Call("SaveConfig", "[" + with + "]"), c.want) << c.members;
  }
}

// The dialogs are the window shell's, asked with exactly the page's title and
// name; the owner's cancel is an empty path, not an error.
TEST_F(Dispatch, DialogsAskTheWindowShell) {
  ASSERT_EQ(Call("Unlock", "[]"), "ok null");
  EXPECT_EQ(Call("ChooseOpenFile", R"(["t"])"), "error no window to show the dialog");
  std::vector<std::string> asked;
  std::string answer;
  // The handlers hold asked and answer by reference, so each case can set the reply without
  // building the dialogs again.
  Dialogs dialogs{
      .openFile = [&](const std::string& title) -> base::Result<std::string> {
        asked.push_back("open " + title);
        return answer;
      },
      .saveFile = [&](const std::string& title,
                      const std::string& name) -> base::Result<std::string> {
        asked.push_back("save " + title + "|" + name);
        return answer;
      },
      .directory = [&](const std::string& title) -> base::Result<std::string> {
        asked.push_back("directory " + title);
        if (answer == "fail") return base::Error("window shell closed");
        return answer;
      }};
  app->Startup(WithDialogs(base::Context::Background(), dialogs));
  struct Case {
    std::string method, args, answer, want, asked;
  };
  // The chosen path comes back as a JSON string, hence the quotes. ChooseRecoveryParent takes no
  // arguments, so its title comes from the program and not from the page.
  const Case cases[] = {
      {"ChooseOpenFile", R"(["Open key"])", "/home/o/a b.key", R"(ok "/home/o/a b.key")", "open Open key"},
      {"ChooseOpenFile", R"(["Open key"])", "", R"(ok "")", "open Open key"},
      {"ChooseSaveFile", R"(["Save", "Sorvane-control.sorvane-backup"])", "", R"(ok "")",
       "save Save|Sorvane-control.sorvane-backup"},
      {"ChooseRecoveryParent", "[]", "/srv", R"(ok "/srv")", "directory 选择恢复目录的父文件夹"},
      {"ChooseRecoveryParent", "[]", "fail", "error window shell closed", "directory 选择恢复目录的父文件夹"},
  };
  for (const Case& c : cases) {
    // Clearing first makes the comparison below demand exactly one dialog per call.
    asked.clear();
    answer = c.answer;
    EXPECT_EQ(Call(c.method, c.args), c.want) << c.method;
    EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.method;
  }
}

TEST_F(Dispatch, BoundMethodsAreTheTable) {
  std::vector<BoundMethod> bound = AccessMethods(*access);
  ASSERT_EQ(bound.size(), methodTable().size());
  EXPECT_EQ(bound[0].name, "Unlock");
  ASSERT_EQ(bound[1].name, "IsUnlocked");
  // This calls the bound function directly, so the answer is bare JSON without the fixture's "ok "
  // prefix; nothing has unlocked this fixture, hence false.
  EXPECT_EQ(*bound[1].call("[]"), "false");
}

TEST(Bindings, GeneratedFilesAreCurrent) {
  const char* src = std::getenv("QUARRIX_SOURCE_DIR");
  // This must stop the test, because building a std::string from a null pointer is undefined.
  ASSERT_NE(src, nullptr);
  const std::string dir = std::string(src) + "/internal/desktop/bindings/";
  // The whole file is compared, so a table change that alters the declarations fails until the
  // file is regenerated.
  EXPECT_EQ(ReadAll(dir + "access.d.ts"), TypeScriptDeclarations())
      << "regenerate with quarrix_desktop_bindings " << dir;
  EXPECT_NE(TypeScriptDeclarations().find(
                "  UpdateDeviceDetails(instance: string, name: string, remark: string, category: string, pinned: boolean): Promise<void>;\n"),
            std::string::npos);
  // The page type-checks against these: a list result may be null, and the
  // event and link functions are declared with the bound object.
  for (const char* line : {"  VerifyAllDevices(): Promise<DeviceVerification[] | null>;\n",
                           "  GetConnectionStates(): Promise<Record<string, ConnectionState>>;\n",
                           "    runtime: DesktopRuntime;\n", "  records: AuditRecord[] | null;\n"}) {
    // Matching with indentation and line end pins whole lines. List results and list members carry
    // "| null", while the Record result does not.
    EXPECT_NE(TypeScriptDeclarations().find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quarrix::desktop
