/*
 * Tests device labels and the inventory export through an App whose configuration file lies in a
 * temporary directory. The clock and the device list are answered from the fixture's own fields at
 * each call, so a test can change them after the App is built. Results are read back from memory,
 * and in places from the written file as well.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

class LabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three rows cover both sides of the status check: p1 and p2 pass as paired, while pend is
    // listed but not paired.
    listed = {Device("p1"), Device("p2"), Device("pend", "pending")};
    auto made = App::NewAppWith({.configPath = dir / "config.json",
                                 .now = [this] { return clock; },
                                 .listDevices = [this](App&) -> base::Result<std::vector<admincore::DeviceView>> {
                                   if (list_error) return base::Error(*list_error);
                                   return listed;
                                 }});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    app = std::move(*made);
  }
  std::map<std::string, DeviceLabel> Labels() { return app->core().GetConfig().DeviceLabels; }

  // Declared before app and so destroyed after it: the directory outlasts the App that keeps its
  // configuration there.
  TempDir dir;
  std::unique_ptr<App> app;
  std::vector<admincore::DeviceView> listed;
  // When set, the listing fails with this text instead of answering listed.
  std::optional<std::string> list_error;
  // The second number is nanoseconds, here 0.12 s. Use times keep that fraction and the
  // inventory's time drops it, so both formats can be told apart.
  base::WallTime clock = base::FromUnix(1735637400, 120000000);
};

TEST_F(LabelsTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string err;
  };
  // Bad text is refused before the device list is read, so the cases about unlisted and pending
  // devices use valid text to get as far as the device check.
  const Case cases[] = {
      {"instance 257", [&] { return app->workspace().UpdateDeviceLabel(std::string(257, 'i'), "n", ""); }, "invalid device instance"},
      {"instance empty", [&] { return app->workspace().UpdateDeviceLabel("", "n", ""); }, "invalid device instance"},
      {"name 121", [&] { return app->workspace().UpdateDeviceLabel("p1", std::string(121, 'n'), ""); }, "device name or remark is invalid or too long"},
      {"remark 1001", [&] { return app->workspace().UpdateDeviceLabel("p1", "", std::string(1001, 'r')); }, "device name or remark is invalid or too long"},
      {"unlisted", [&] { return app->workspace().UpdateDeviceLabel("gone", "n", ""); }, "device is not in the local trust store"},
      {"region 81", [&] { return app->workspace().UpdateDeviceRegion("p1", std::string(81, 'r')); }, "invalid device region"},
      {"category newline", [&] { return app->workspace().UpdateDeviceOrganization("p1", "a\nb", false); }, "invalid device category"},
      {"details name", [&] { return app->workspace().UpdateDeviceDetails("p1", "a\rb", "", "", false); }, "device name or remark is invalid or too long"},
      {"pending use", [&] { return app->workspace().RecordDeviceUse("pend"); }, "exact paired device required"},
      {"unlisted region", [&] { return app->workspace().UpdateDeviceRegion("gone", "eu"); }, "exact paired device required"},
  };
  for (const Case& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  // The arguments are good this time, so the listing's own error must come through unchanged.
  list_error = "trust store unreadable";
  auto listing = app->workspace().UpdateDeviceRegion("p1", "eu");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), "trust store unreadable");
  EXPECT_TRUE(Labels().empty());
  // A new App writes no file by itself, so its absence shows that no refused call saved anything.
  EXPECT_FALSE(std::filesystem::exists(app->core().ConfigPath()));
}

TEST_F(LabelsTest, ChangesAreTrimmedKeptAndRemoved) {
  // Outer blanks are trimmed from the name, while a line break inside a remark is kept.
  ASSERT_TRUE(app->workspace().UpdateDeviceLabel("pend", " db ", "line one\nline two"));  // any listed status
  EXPECT_EQ(Labels().at("pend").Name, "db");
  EXPECT_EQ(Labels().at("pend").Remark, "line one\nline two");
  ASSERT_TRUE(app->workspace().UpdateDeviceLabel("pend", "", " "));
  EXPECT_FALSE(Labels().contains("pend"));  // only a name: removed

  ASSERT_TRUE(app->workspace().UpdateDeviceRegion("p1", "  eu-west  "));
  // This call sets four fields but not the region, so the region from the line before must
  // survive. The next call clears name and remark and must leave category, region and pin.
  ASSERT_TRUE(app->workspace().UpdateDeviceDetails("p1", "web", "notes", " ops ", true));
  ASSERT_TRUE(app->workspace().UpdateDeviceLabel("p1", "", ""));
  DeviceLabel kept = Labels().at("p1");
  EXPECT_EQ(kept, (DeviceLabel{.Category = "ops", .Region = "eu-west", .Pinned = true}));

  ASSERT_TRUE(app->workspace().UpdateDeviceOrganization("p2", "", false));
  EXPECT_TRUE(Labels().contains("p2"));  // stored even when empty
  // Reads the file back and compares all labels, so a change kept only in memory would fail here.
  EXPECT_EQ(readConfigFile(app->core().ConfigPath(), ValidConfig())->DeviceLabels, Labels());
}

TEST_F(LabelsTest, UseCountStopsAtTwoToThe53) {
  ASSERT_TRUE(app->workspace().RecordDeviceUse("p1"));
  EXPECT_EQ(Labels().at("p1").UseCount, 1u);
  EXPECT_EQ(Labels().at("p1").LastUsed, "2024-12-31T09:30:00.12Z");
  // Puts the count at the limit directly, since no test could make that many calls.
  ASSERT_TRUE(app->core().updateConfig([](DesktopConfig& c) {
    c.DeviceLabels["p1"].UseCount = uint64_t{1} << 53;
    return base::Ok();
  }));
  // One second later, so the last check can tell a new LastUsed from the first one.
  clock += std::chrono::seconds(1);
  ASSERT_TRUE(app->workspace().RecordDeviceUse("p1"));
  EXPECT_EQ(Labels().at("p1").UseCount, uint64_t{1} << 53);
  EXPECT_EQ(Labels().at("p1").LastUsed, "2024-12-31T09:30:01.12Z");
}

TEST_F(LabelsTest, TheLabelOver256IsRefusedAndTheFileStaysLoadable) {
  ASSERT_TRUE(app->core().updateConfig([](DesktopConfig& c) {
    // Fills the map with x0 to x255, which is 256 entries, so a label for p1 would be the 257th.
    for (int i = 0; i < 256; i++) c.DeviceLabels["x" + std::to_string(i)] = {.Name = "n"};
    return base::Ok();
  }));
  auto r = app->workspace().UpdateDeviceRegion("p1", "eu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too many local device labels");
  EXPECT_EQ(Labels().size(), 256u);
  EXPECT_TRUE(readConfigFile(app->core().ConfigPath(), ValidConfig()).has_value());
}

TEST_F(LabelsTest, InventoryExport) {
  listed[0].FileRoots = {"/srv"};
  listed[0].Online = true;
  const std::string out = dir / "inventory.json";
  ASSERT_TRUE(app->workspace().ExportDeviceInventory(out));
  const std::string text = ReadAll(out);
  EXPECT_FALSE(text.ends_with("\n"));
  // The prefix pins the key order, the indent of two spaces and a time without its fraction.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"quarrix.device-inventory/v1\",\n  \"created_at\": \"2024-12-31T09:30:00Z\",\n  \"devices\": [\n    {\n      \"subject\": \"web\",\n      \"instance\": \"p1\",\n"))
      << text;
  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc.has_value());
  const base::JsonValue* devices = doc->Find("devices");
  ASSERT_EQ(devices->Items().size(), 3u);
  // p2 was given no file roots, and that is written as null and not as an empty list.
  EXPECT_TRUE(devices->Items()[1].Find("file_roots")->IsNull());
  EXPECT_EQ(devices->Items()[0].Find("file_roots")->Items().size(), 1u);
  EXPECT_EQ(devices->Items()[2].Find("status")->Text(), "pending");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Read and write for the owner, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second export to the same path must fail as already existing and leave the first text as it
  // was.
  auto again = app->workspace().ExportDeviceInventory(out);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist)) << again.error().Message();
  EXPECT_EQ(ReadAll(out), text);
}

TEST_F(LabelsTest, FailedInventoryWriteLeavesNoFile) {
  const std::string out = dir / "partial.json";
  // The device client package's sampler thread runs in this program, so the
  // child is a process of its own rather than a bare fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child: the file size limit makes the write fail part way.
  auto export_limited = [&] {
    // By default this signal ends the process. Ignored, it lets the write return an error that the
    // export can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    // Sixteen bytes are fewer than the JSON text needs, so the write cannot finish. The limit
    // holds for a whole process, which is why it is set only in the child.
    lim.rlim_cur = lim.rlim_max = 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = app->workspace().ExportDeviceInventory(out);
    // Exits with 0 only if the export failed and left no file; either one missing gives 1.
    std::exit(!r && !std::filesystem::exists(out) ? 0 : 1);
  };
  // In the threadsafe style the child runs this test again from its start, so it has a fixture of
  // its own by the time it gets here.
  EXPECT_EXIT(export_limited(),
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_TRUE(app->workspace().ExportDeviceInventory(out));  // a retry works
}

}  // namespace
}  // namespace quarrix::desktop
