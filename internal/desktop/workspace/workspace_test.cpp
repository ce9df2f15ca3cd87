/*
 * Drives device selection, named-device clients, the dashboard and per-device file locking through
 * an App built over a config file in a temporary directory. Each test starts with profiles i1 and
 * i2 and i1 selected. The selection tests compare the in-memory config, the current client and the
 * file, which have to agree after a switch and stay put after a refused one. The last test runs
 * two threads against one device's file lock and steers them with a gate.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  // The config is written before the App is made, because the App is given nothing but its path.
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    DesktopConfig c = ValidConfig();
    c.Connections = {Profile("i1"), Profile("i2")};
    c.SelectedInstance = "i1";
    ASSERT_TRUE(writeConfig(path, c));
    auto made = App::NewAppWith({.configPath = path});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }
  // Reads the file afresh instead of asking the app, so a switch that changed only memory shows up
  // as a mismatch. A failed read fails the test and yields "", which matches neither profile.
  std::string FileSelection() {
    auto cfg = readConfigFile(path, ValidConfig());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? cfg->SelectedInstance : "";
  }

  // The order matters: path is built from dir, and members are destroyed in reverse, so app goes
  // before the directory that holds its config.
  TempDir dir;
  std::string path = dir / "desktop/config.json";
  std::unique_ptr<App> app;
};

TEST_F(WorkspaceTest, SwitchingWritesTheChoiceAndReplacesTheClient) {
  struct Case {
    std::string instance;
    std::string error;  // empty: selected
  };
  // "I2" differs from "i2" only in case, so its refusal shows that instance names are matched
  // exactly.
  const Case cases[] = {
      {"i2", ""},
      {"i2", ""},  // the same device again: a new client, the file written again
      {"I2", "selected device has no connection profile"},
      {"", "selected device has no connection profile"},
      {"i1", ""},
  };
  // Carries the last accepted choice from row to row: after the two "i2" rows, the refused "I2"
  // and "" must both leave i2 selected.
  std::string selected = "i1";
  for (const Case& c : cases) {
    // Taken anew for each row, so a row is compared with the client the previous row left, not
    // with the one from SetUp.
    auto before = app->core().currentClient();
    base::Status got = app->workspace().SwitchWorkspace(c.instance);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      selected = c.instance;
      EXPECT_NE(app->core().currentClient(), before) << c.instance;
    } else {
      ASSERT_FALSE(got) << c.instance;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(app->core().currentClient(), before) << c.instance;
    }
    EXPECT_EQ(app->core().GetConfig().SelectedInstance, selected) << c.instance;
    EXPECT_EQ(app->core().currentClient()->Config().AgentInstance, selected) << c.instance;
    EXPECT_EQ(FileSelection(), selected) << c.instance;
  }
}

// Covers two points of failure: a profile from which no client can be made, and a config file that
// cannot be written.
TEST_F(WorkspaceTest, AFailedSwitchLeavesFileAndMemoryAsTheyWere) {
  // A profile the device client refuses (memory only: the file's own rules
  // refuse it too).
  AppTestPeer::change(*app, [](DesktopConfig& c) {
    c.Connections.push_back(Profile("bad"));
    c.Connections.back().RelayURL = "https://relay.example/";
  });
  auto before = app->core().currentClient();
  base::Status refused = app->workspace().SwitchWorkspace("bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(app->core().GetConfig().SelectedInstance, "i1");
  EXPECT_EQ(app->core().currentClient(), before);
  EXPECT_EQ(FileSelection(), "i1");

  // The file cannot be replaced: the client still belongs to i1.
  std::filesystem::remove(path);
  // A directory with a child now stands at the config path, so no file can take its place. That is
  // also why FileSelection is not asked again below.
  std::filesystem::create_directories(path + "/blocker");
  ASSERT_FALSE(app->workspace().SwitchWorkspace("i2"));
  EXPECT_EQ(app->core().GetConfig().SelectedInstance, "i1");
  EXPECT_EQ(app->core().currentClient(), before);
}

TEST_F(WorkspaceTest, ClientsForNamedDevicesLeaveTheSelectionAlone) {
  auto c = app->workspace().workspaceClient("i2");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Config().AgentInstance, "i2");
  EXPECT_EQ(app->core().GetConfig().SelectedInstance, "i1");
  EXPECT_EQ(app->workspace().workspaceClient("").error().Message(), "device instance is required");
  EXPECT_EQ(app->workspace().workspaceClient("i3").error().Message(),
            "selected device has no connection profile");
  // One device must give the same mutex on every call; a new one each time would exclude nobody.
  EXPECT_EQ(app->workspace().workspaceFileLock("i1"), app->workspace().workspaceFileLock("i1"));
  EXPECT_NE(app->workspace().workspaceFileLock("i1"), app->workspace().workspaceFileLock("i2"));

  // i2 is not the selected device, so interest needs a profile but not the selection.
  EXPECT_TRUE(app->workspace().SetWorkspaceConnectionInterest("i2", false));
  EXPECT_TRUE(app->workspace().SetWorkspaceConnectionInterest("i2", true));
  EXPECT_EQ(app->workspace().SetWorkspaceConnectionInterest("i3", true).error().Message(),
            "selected device has no connection profile");
}

// Goes through JSON to check what a reader of the output gets: the lists are "[]" rather than
// missing, while identity is not found at all.
TEST_F(WorkspaceTest, ADashboardWithoutAnIdentityStillDescribesTheBuild) {
  base::JsonValue d = base::ParseJSON(base::ToJSON(app->workspace().GetDashboard())).value();
  EXPECT_NE(d.Find("error")->Text(), "");
  EXPECT_EQ(d.Find("identity"), nullptr);
  EXPECT_EQ(base::EncodeJSON(*d.Find("devices")), "[]");
  EXPECT_EQ(base::EncodeJSON(*d.Find("configured_instances")), "[]");
  EXPECT_EQ(base::EncodeJSON(*d.Find("audit")), "[]");
  EXPECT_EQ(d.Find("build")->Find("component")->Text(), "quarrix-desktop");
  EXPECT_EQ(d.Find("build")->Find("commit")->Text(), "unknown");
}

// A gate the test opens once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The predicate lets an Open that came before the Wait count, since its notification is gone by
  // then. After 20 seconds it returns false, so a broken test fails instead of hanging.
  bool Wait() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
  }
};

TEST_F(WorkspaceTest, FileWorkOnOneDeviceQueuesAndOnTwoOverlaps) {
  using Op = std::function<base::Result<std::string>(const admincore::Client&)>;
  Gate release_first;
  std::atomic<bool> first_holds{false}, second_started{false};
  std::thread first([&] {
    auto r = app->workspace().withWorkspaceFile<std::string>("i1", Op([&](const admincore::Client& c) {
      // The operation may take the main lock itself.
      EXPECT_EQ(app->core().GetConfig().SelectedInstance, "i1");
      first_holds = true;
      EXPECT_TRUE(release_first.Wait());
      return base::Result<std::string>(c.Config().AgentInstance);
    }));
    EXPECT_EQ(r.value_or(""), "i1");
  });
  // Counted is not yet holding the device's lock: wait until it runs.
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return first_holds.load(); }));
  EXPECT_EQ(AppTestPeer::fileActive(*app), 1);
  std::thread second([&] {
    auto r = app->workspace().withWorkspaceFile<std::string>("i1", Op([&](const admincore::Client&) {
      second_started = true;
      return base::Result<std::string>("second");
    }));
    EXPECT_EQ(r.value_or(""), "second");
  });
  // withWorkspaceFile counts before it locks, so 2 means the second call has entered while the
  // first still holds i1's lock, and its operation has not run.
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return AppTestPeer::fileActive(*app) == 2; }));
  EXPECT_FALSE(second_started);

  // Another device runs meanwhile.
  auto other = app->workspace().withWorkspaceFile<std::string>("i2", Op([&](const admincore::Client& c) {
    // If both devices shared a lock, this call would sit here until the gate's 20 seconds ran out.
    return base::Result<std::string>(c.Config().AgentInstance);
  }));
  EXPECT_EQ(other.value_or(""), "i2");

  // An unknown device fails before anything is locked and is not counted.
  auto unknown = app->workspace().withWorkspaceFile<std::string>(
      "i9", Op([](const admincore::Client&) { return base::Result<std::string>("ran"); }));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "selected device has no connection profile");
  // The failed call raised the count to 3 and its guard lowered it on return, which leaves the two
  // calls on i1.
  EXPECT_EQ(AppTestPeer::fileActive(*app), 2);

  // Opened before the joins, as the first thread waits on the gate and the second on the first.
  // Reading the count after both joins makes 0 exact.
  release_first.Open();
  first.join();
  second.join();
  EXPECT_TRUE(second_started);
  EXPECT_EQ(AppTestPeer::fileActive(*app), 0);
}

}  // namespace
}  // namespace quarrix::desktop
