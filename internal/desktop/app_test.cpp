/*
 * Runs real App objects over a configuration file in a temporary directory and checks how settings
 * are read, saved and shared between threads, and in what order shutdown works. A test may write a
 * file first, then builds the App through the fixture, calls the core or a feature, and compares
 * the returned status, the record in memory and the file on disk. The device list comes from a
 * vector in the fixture, so no device is contacted for it. Tests that need a certain moment hold a
 * core lock themselves or block inside a hook. The last test uses ranked mutexes alone, without an
 * App.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {

namespace {

class AppTest : public ::testing::Test {
 protected:
  // With no file given the path stays absent and the App starts on its defaults. A failed build is
  // recorded here and returned as null, so callers assert the pointer before using it.
  std::unique_ptr<App> Make(const DesktopConfig* file = nullptr, Hooks hooks = {}) {
    EXPECT_TRUE(CompilePatterns());  // the writer checks aliases before any App exists
    if (file) {
      EXPECT_TRUE(writeConfig(path, *file));
    }
    // The listing captures the fixture and copies the vector at each call, so a test may fill it
    // after the App is built.
    auto app = App::NewAppWith({.configPath = path,
                                .listDevices = [this](App&) -> base::Result<std::vector<admincore::DeviceView>> { return listed; },
                                .hooks = std::move(hooks)});
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return app ? std::move(*app) : nullptr;
  }
  TempDir dir;
  // Initialised from the directory, which therefore has to be declared before it.
  std::string path = dir / "desktop/config.json";
  std::vector<admincore::DeviceView> listed;
};

// i1 is the selected device and keeps the transport mode its profile comes with; i2 sets "auto",
// which lets a test see a forced mode replace it.
DesktopConfig TwoDevices() {
  DesktopConfig c = ValidConfig();
  c.Connections = {Profile("i1"), Profile("i2")};
  c.Connections[1].TransportMode = "auto";
  c.SelectedInstance = "i1";
  return c;
}

TEST_F(AppTest, WithoutAFileTheDefaultsApply) {
  auto app = Make();
  ASSERT_TRUE(app);
  DesktopConfig c = app->core().GetConfig();
  EXPECT_EQ(c.Language, "system");
  EXPECT_EQ(c.KeyStore, "platform");
  EXPECT_TRUE(c.StatePath.ends_with("quarrix/admin/state.json")) << c.StatePath;
  EXPECT_TRUE(c.Connections.empty());
  EXPECT_EQ(c.SelectedInstance, "");
  ASSERT_NE(app->core().currentClient(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing written until the first change
}

// The single-device settings are filled in beside the profiles on purpose: a value such as
// /single/ca.pem showing up in a device's client would mean that the two sources were mixed.
TEST_F(AppTest, ClientsForDevices) {
  DesktopConfig c = TwoDevices();
  c.RelayURL = "wss://single.example";
  c.Route = "single";
  c.TokenFile = "/single/token";
  c.RelayCA = "/single/ca.pem";
  auto app = Make(&c);
  ASSERT_TRUE(app);
  admincore::Config cur = app->core().currentClient()->Config();
  EXPECT_EQ(cur.AgentInstance, "i1");
  EXPECT_EQ(cur.RelayCA, "");  // the profile's, even when empty
  EXPECT_TRUE(cur.Reuse);

  // The last argument forces relay-only over the "auto" of i2's profile, and the resulting client
  // does not reuse connections, unlike the current one.
  auto relay_only = app->core().clientForDeviceConnection("i2", "", true);
  ASSERT_TRUE(relay_only.has_value()) << relay_only.error().Message();
  EXPECT_EQ((*relay_only)->Config().TransportMode, "relay-only");
  EXPECT_FALSE((*relay_only)->Config().Reuse);
  EXPECT_EQ((*relay_only)->Config().AgentInstance, "i2");

  auto unknown = app->core().clientForDevice("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "selected device has no connection profile");

  // Only the single-device settings: the current client itself.
  DesktopConfig single = ValidConfig();
  single.RelayURL = "wss://relay.example";
  single.Route = "r";
  single.TokenFile = "/t";
  auto app2 = Make(&single);
  ASSERT_TRUE(app2);
  auto same = app2->core().clientForDevice("");
  ASSERT_TRUE(same.has_value());
  // Compares addresses: an equal but separately built client would fail.
  EXPECT_EQ(same->get(), app2->core().currentClient().get());
}

// Three levels are told apart: i1's explicit false beats the default of true, i2 has no setting of
// its own and gets the default with its alias, and an instance without a profile stands as its own
// alias.
TEST_F(AppTest, OwnerAccessFollowsProfileThenDefault) {
  DesktopConfig c = TwoDevices();
  c.Capabilities.OwnerDefault = true;
  c.Connections[0].OwnerEnabled = false;
  c.Connections[1].OwnerHostAlias = "box.lan";
  auto app = Make(&c);
  ASSERT_TRUE(app);
  auto off = app->core().ownerAccess("i1");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(), "Owner superuser access is disabled for this device in Settings");
  EXPECT_EQ(app->core().ownerAccess("i2").value(), "box.lan");
  EXPECT_EQ(app->core().ownerAccess("other").value(), "other");  // no profile: the default and the instance
  // With no profile the instance name becomes the alias, so it has to pass the alias check too;
  // ssh would read a leading dash as an option.
  auto bad = app->core().ownerAccess("-bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid Owner SSH host alias in Settings");
  EXPECT_EQ(app->core().ownerSSHUser("i1"), "root");
}

// The steps build on each other: the shell registered first stays open throughout, so each
// accepted save also shows that it took the road that ignores running device work.
TEST_F(AppTest, SaveConfigRoads) {
  DesktopConfig c = TwoDevices();
  auto app = Make(&c);
  ASSERT_TRUE(app);
  app->workspace().registerShell("s1", {});
  auto client_before = app->core().currentClient();

  // Only settings differ: accepted with a shell open, same client.
  DesktopConfig lang = app->core().GetConfig();
  lang.Language = "zh-CN";
  ASSERT_TRUE(app->core().SaveConfig(lang));
  EXPECT_EQ(app->core().currentClient(), client_before);
  EXPECT_EQ(app->core().GetConfig().Language, "zh-CN");
  // The generation rises even though the client was kept.
  EXPECT_EQ(AppTestPeer::generation(*app), 1u);

  // A client setting: new client.
  DesktopConfig idle = app->core().GetConfig();
  // The idle time is blanked before the device members are compared, so this is still a settings
  // change, but it is one of the values that call for a new client.
  idle.SessionIdleMinutes = 30;
  ASSERT_TRUE(app->core().SaveConfig(idle));
  EXPECT_NE(app->core().currentClient(), client_before);

  // A device change while a shell is open is refused.
  DesktopConfig sel = app->core().GetConfig();
  // The selection is a device member, so this save takes the longer road, gets the transfer lock
  // and is then stopped by the open shell.
  sel.SelectedInstance = "i2";
  auto refused = app->core().SaveConfig(sel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "finish active file, Shell and Tunnel operations before changing device configuration");

  // Owned members come from the stored record, never from the page.
  DesktopConfig page = app->core().GetConfig();
  page.Language = "en-US";
  // The entry is filled in completely because SaveConfig validates the page's record before it
  // puts the stored owned members back.
  page.AIProviders = {{.ID = "0123456789abcdef0123456789abcdef", .Name = "x", .Mode = "local",
                       .Endpoint = "http://127.0.0.1:1", .Model = "m"}};
  ASSERT_TRUE(app->core().SaveConfig(page));
  EXPECT_TRUE(app->core().GetConfig().AIProviders.empty());
  EXPECT_TRUE(readConfigFile(path, ValidConfig())->AIProviders.empty());

  // An empty language from the page is refused; nothing changes.
  const std::string file_before = ReadAll(path);
  DesktopConfig empty_lang = app->core().GetConfig();
  empty_lang.Language = "";
  auto lang_refused = app->core().SaveConfig(empty_lang);
  ASSERT_FALSE(lang_refused);
  EXPECT_EQ(lang_refused.error().Message(), "desktop language must be system, en-US, or zh-CN");
  // Validation comes before the write, so the file must be the same byte for byte.
  EXPECT_EQ(ReadAll(path), file_before);
}

TEST_F(AppTest, SaveConfigRefusesWhileInstallingOrTransferring) {
  DesktopConfig c = TwoDevices();
  auto app = Make(&c);
  ASSERT_TRUE(app);
  DesktopConfig sel = app->core().GetConfig();
  sel.SelectedInstance = "i2";
  {
    // Stands in for a running installation: SaveConfig only tries this lock and refuses at once
    // when it is taken.
    std::lock_guard installing(AppTestPeer::onboarding(*app));
    auto r = app->core().SaveConfig(sel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "finish device installation before changing settings");
  }
  {
    std::lock_guard transferring(AppTestPeer::transfer(*app));
    auto r = app->core().SaveConfig(sel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cannot change device configuration during a file transfer");
    // Copied afresh, so the selection is still i1 and the language is the only change; such a save
    // returns before it would try the transfer lock.
    DesktopConfig lang = app->core().GetConfig();
    lang.Language = "en-US";
    EXPECT_TRUE(app->core().SaveConfig(lang));  // settings changes do not need the transfer lock
  }
  // The copy refused twice goes through once both locks are free. It also brings back the language
  // it was taken with, since that member is not an owned one.
  ASSERT_TRUE(app->core().SaveConfig(sel));
  EXPECT_EQ(app->core().currentClient()->Config().AgentInstance, "i2");
  EXPECT_EQ(readConfigFile(path, ValidConfig())->SelectedInstance, "i2");
}

// Eight threads make two changes each, sixteen in all. A writer that copied the record before
// another's change and stored it afterwards would drop a label or a count.
TEST_F(AppTest, ConcurrentWritersKeepEachOthersChanges) {
  auto app = Make();
  ASSERT_TRUE(app);
  constexpr int kWriters = 8;
  // Filled before a thread starts, because the fixture's listing copies this vector without a
  // lock.
  for (int i = 0; i < kWriters; i++) listed.push_back(Device("d" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++) {
    threads.emplace_back([&, i] {
      std::string inst = "d" + std::to_string(i);
      EXPECT_TRUE(app->workspace().UpdateDeviceRegion(inst, "r" + std::to_string(i)));
      EXPECT_TRUE(app->workspace().RecordDeviceUse(inst));
    });
  }
  for (auto& t : threads) t.join();
  DesktopConfig mem = app->core().GetConfig();
  auto file = readConfigFile(path, ValidConfig());
  ASSERT_TRUE(file.has_value());
  // Memory and file can only agree at the end if writes reach the disk in the order in which they
  // are installed.
  EXPECT_EQ(file->DeviceLabels, mem.DeviceLabels);
  ASSERT_EQ(mem.DeviceLabels.size(), size_t{kWriters});
  for (int i = 0; i < kWriters; i++) {
    const DeviceLabel& l = mem.DeviceLabels.at("d" + std::to_string(i));
    EXPECT_EQ(l.Region, "r" + std::to_string(i));
    EXPECT_EQ(l.UseCount, 1u);
  }
}

// A settings save of a copy taken before label changes keeps those changes:
// the labels belong to the label methods.
TEST_F(AppTest, SavingAnOlderCopyKeepsLaterLabelChanges) {
  auto app = Make();
  ASSERT_TRUE(app);
  listed = {Device("p1")};
  ASSERT_TRUE(app->workspace().UpdateDeviceLabel("p1", "web", ""));
  // Taken between the label change and the two later ones, so this copy has neither the use nor
  // the region.
  DesktopConfig page = app->core().GetConfig();
  ASSERT_TRUE(app->workspace().RecordDeviceUse("p1"));
  ASSERT_TRUE(app->workspace().UpdateDeviceRegion("p1", "eu"));
  const DeviceLabel now = app->core().GetConfig().DeviceLabels.at("p1");
  page.Language = "en-US";
  page.DeviceLabels["p1"].Name = "renamed by the page";
  ASSERT_TRUE(app->core().SaveConfig(page));
  EXPECT_EQ(app->core().GetConfig().Language, "en-US");
  EXPECT_EQ(app->core().GetConfig().DeviceLabels.at("p1"), now);
  EXPECT_EQ(now.UseCount, 1u);
  EXPECT_EQ(now.Region, "eu");
  EXPECT_EQ(readConfigFile(path, ValidConfig())->DeviceLabels.at("p1"), now);
}

// A save that arrives while another runs waits for it instead of being
// refused as if a device installation were running.
TEST_F(AppTest, SavesAtOnceBothApply) {
  std::atomic<bool> armed = false;
  std::promise<void> in_hook, go;
  std::shared_future<void> released = go.get_future().share();
  Hooks hooks;
  // The first save stops here, after its write, still inside SaveConfig.
  hooks.syncOwnerFileModes = [&](App&, const DesktopConfig&) {
    // Calls made before the test arms the hook pass straight through. The exchange lets one call
    // stop: the second save still holds i1 while the store has i2 by then, so it is a device
    // change and reaches this hook again, where a second set_value would throw.
    if (!armed.exchange(false)) return;
    in_hook.set_value();
    released.wait();
  };
  DesktopConfig c = TwoDevices();
  auto app = Make(&c, hooks);
  ASSERT_TRUE(app);
  DesktopConfig device = app->core().GetConfig();
  device.SelectedInstance = "i2";
  DesktopConfig lang = app->core().GetConfig();
  lang.Language = "en-US";
  armed = true;
  auto first = std::async(std::launch::async, [&] { return app->core().SaveConfig(device); });
  // From here the first save is known to be inside the hook, with its record installed and the
  // save lock still held.
  in_hook.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return app->core().SaveConfig(lang); });
  // The second waits for the first; it does not answer on its own.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Has to come before the results are fetched, or both saves would wait forever.
  go.set_value();
  base::Status first_done = first.get(), second_done = second.get();
  EXPECT_TRUE(first_done) << first_done.error().Message();
  EXPECT_TRUE(second_done) << second_done.error().Message();
  EXPECT_EQ(app->core().GetConfig().Language, "en-US");
  EXPECT_EQ(AppTestPeer::generation(*app), 2u);
}

TEST_F(AppTest, ShutdownRunsStepsInOrderWithNoLockHeldForHooks) {
  std::vector<std::string> steps;
  Hooks hooks;
  App* self = nullptr;
  // Each hook reads the configuration, which takes the main lock: a hook
  // called under it would hang here.
  auto step = [&](std::string name) {
    // The name is copied because the parameter is gone when the hook runs; the step list outlives
    // the hooks and is taken by reference.
    return [&, name](App& a) {
      (void)a.core().GetConfig();
      steps.push_back(name);
    };
  };
  hooks.noteFleetCheckpoint = [&](App& a, const std::shared_ptr<FleetTask>&) {
    (void)a.core().GetConfig();
    steps.push_back("checkpoint");
  };
  hooks.stopExternalAI = [&](App&, bool sealed) { steps.push_back(sealed ? "drain ai" : "close ai"); };
  hooks.cancelNetworkTopology = step("network");
  hooks.cancelFleetTask = [&](App& a, const std::shared_ptr<FleetTask>&) {
    (void)a.core().GetConfig();
    steps.push_back("cancel fleet");
  };
  hooks.closeReusableConnections = step("pool");
  hooks.flushLocalTraffic = step("traffic");
  // Declared after the step list, so the App is destroyed first and its destructor cannot reach a
  // list that is gone.
  auto app = Make(nullptr, hooks);
  ASSERT_TRUE(app);
  self = app.get();
  AppTestPeer::setFleet(*self, std::make_shared<FleetTask>());
  app->workspace().registerShell("s1", {.cancel = [&] { steps.push_back("shell cancel"); },
                            .closeInput = [&] { steps.push_back("shell input"); }});
  app->workspace().registerTunnel("t1", {.Close = [&] {
                               (void)self->core().GetConfig();
                               steps.push_back("tunnel");
                             }});
  app->owner().registerOwnerFileSession("o1", {.Close = [&] { steps.push_back("owner file"); }});
  app->Shutdown(base::Context::Background());
  const std::vector<std::string> want = {"checkpoint", "close ai",    "network",    "cancel fleet",
                                         "shell cancel", "shell input", "tunnel",     "owner file",
                                         "pool",       "traffic"};
  // Comparing whole vectors catches a missing or repeated step as well as a wrong order.
  EXPECT_EQ(steps, want);
}

TEST(LockOrder, WaitingAgainstTheOrderAborts) {
  if (!LockOrderChecked()) GTEST_SKIP() << "only checked in sanitizer builds";
  RankedMutex main_lock(LockRank::kMain), ai(LockRank::kAI), transfer(LockRank::kTransfer);
  {
    std::lock_guard b(ai);
    std::lock_guard a(main_lock);  // in order: conversations before the main lock
  }
  {
    std::lock_guard a(main_lock);
    // A try cannot wait, so it cannot close a cycle of waiting threads.
    std::unique_lock t(transfer, std::try_to_lock);  // tried: allowed out of order
    EXPECT_TRUE(t.owns_lock());
  }
  // The statement runs in a child process, so its abort leaves this test running; the text must
  // appear in what the child prints.
  EXPECT_DEATH(
      {
        std::lock_guard a(main_lock);
        std::lock_guard b(ai);
      },
      "lock order violation");
}

}  // namespace
}  // namespace quarrix::desktop
