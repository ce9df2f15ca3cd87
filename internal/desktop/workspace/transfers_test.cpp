/*
 * Tests the local file area through App: choosing a root, listing below it, resolving selected
 * paths and refusing transfers. The fixture lays out a root with files, folders and links that
 * lead inside and outside it, beside an outside folder that must stay out of reach. SetUp selects
 * no root, so each test opens the one it needs first. Most checks are tables that pair an input
 * with the expected path or error text, and the last test holds the transfer lock to see that
 * other calls are refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/workspace/dialogs.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;

// The local file area over a folder laid out for its path rules; nothing
// here reaches a device.
class LocalAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    auto made = App::NewAppWith({.configPath = dir / "config.json", .home = dir / "home"});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
    // The area reports its root with links resolved, so the expected paths are built from the
    // canonical folder; a temporary folder reached through a link would otherwise fail the
    // comparisons.
    root = fs::canonical(dir.path()).string() + "/root";
    outside = fs::canonical(dir.path()).string() + "/outside";
    // Creating the first subfolder also creates the root, as its parent.
    for (const char* d : {"/a", "/b", "/a/deep"}) fs::create_directories(root + d);
    fs::create_directories(outside);
    WriteMode(root + "/file.txt", "hello");
    WriteMode(root + "/a/f.txt", "x");
    WriteMode(outside + "/secret", "s");
    // The three links differ in what they test: a folder outside, a file outside, and a file
    // inside the root.
    fs::create_symlink(outside, root + "/out-link");
    fs::create_symlink(outside + "/secret", root + "/out-file-link");
    fs::create_symlink(root + "/file.txt", root + "/in-link");
  }

  // Declared before app so that it is destroyed after it: the folder must not vanish while the App
  // still uses it.
  TempDir dir;
  std::unique_ptr<App> app;
  std::string root, outside;
};

// Joins name and kind, so one comparison covers order, names and kinds together. A missing entry
// list counts as an empty one.
std::vector<std::string> Names(const LocalDirectory& d) {
  std::vector<std::string> out;
  for (const LocalFileEntry& e : d.Entries.value_or(std::vector<LocalFileEntry>{})) {
    out.push_back(e.Name + ":" + e.Kind);
  }
  return out;
}

// The default folder is used only when OpenLocalDirectory is asked with a blank path, never as a
// silent fallback here.
TEST_F(LocalAreaTest, NothingBeforeARootIsChosen) {
  EXPECT_EQ(app->workspace().ListLocalDirectory(".").error().Message(), "choose a local directory first");
  EXPECT_EQ(app->workspace().resolveSelectedLocalPath("file.txt", true).error().Message(),
            "choose a local directory first");
}

TEST_F(LocalAreaTest, ListingsStayInsideTheRoot) {
  auto opened = app->workspace().OpenLocalDirectory(root);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Root, root);
  EXPECT_EQ(opened->Relative, ".");
  // Folders lead, then names by byte: "out-file-link" comes before "out-link" because "f" sorts
  // before "l". Links that leave the root are still listed, as links.
  EXPECT_EQ(Names(*opened),
            (std::vector<std::string>{"a:directory", "b:directory", "file.txt:file",
                                      "in-link:symlink", "out-file-link:symlink",
                                      "out-link:symlink"}));
  for (const LocalFileEntry& e : *opened->Entries) {
    if (e.Name == "file.txt") {
      EXPECT_EQ(e.Size, 5);
    }
    if (e.Kind == "symlink") {
      EXPECT_EQ(e.Size, 0);
    }
  }

  const std::string escape = "local path escapes selected root";
  struct Case {
    std::string relative;
    std::string error;  // empty: listed
    std::string relative_out;
  };
  // "out-link" has nothing wrong in its text and is caught only after it is resolved, unlike the
  // cases with "..". "missing" gives just the name of the failing step, because errors are matched
  // by substring and the rest of that message depends on the path.
  const Case cases[] = {
      {"", "", "."},
      {"a//./deep/..", "", "a"},
      {"a/../b", "", "b"},
      {"..", escape, ""},
      {"../outside", escape, ""},
      {"a/../../outside", escape, ""},
      {"/etc", escape, ""},
      {"out-link", escape, ""},
      {"missing", "realpath", ""},
  };
  for (const Case& c : cases) {
    auto got = app->workspace().ListLocalDirectory(c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.relative << ": " << got.error().Message();
      EXPECT_EQ(got->Relative, c.relative_out);
    } else {
      ASSERT_FALSE(got) << c.relative;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
          << c.relative << ": " << got.error().Message();
    }
  }
}

TEST_F(LocalAreaTest, SelectedPathsAndDestinations) {
  ASSERT_TRUE(app->workspace().OpenLocalDirectory(root));
  const std::string escape = "local path escapes selected root";
  const std::string invalid = "invalid local file path";
  struct Case {
    std::string relative;
    bool existing;
    std::string want;  // the path, or the error's text
    bool ok;
  };
  // ".." and the absolute path expect the general text, since resolveSelectedLocalPath replaces
  // the cleaning error; only paths that escape through a link keep the escape text. "in-link"
  // appears twice to show that its target is returned for an existing file and its own name for a
  // new one.
  const Case cases[] = {
      {"file.txt", true, root + "/file.txt", true},
      {"in-link", true, root + "/file.txt", true},
      {"a/deep/../f.txt", true, root + "/a/f.txt", true},
      {".", true, invalid, false},
      {"", true, invalid, false},
      {"..", true, invalid, false},
      {"/etc/passwd", true, invalid, false},
      {"out-file-link", true, escape, false},
      {"new.txt", false, root + "/new.txt", true},
      {"in-link", false, root + "/in-link", true},  // the last element is not resolved
      {"out-link/new.txt", false, escape, false},
      {"nodir/new.txt", false, "realpath", false},
  };
  for (const Case& c : cases) {
    auto got = app->workspace().resolveSelectedLocalPath(c.relative, c.existing);
    if (c.ok) {
      ASSERT_TRUE(got) << c.relative << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.relative;
    } else {
      ASSERT_FALSE(got) << c.relative;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
          << c.relative << ": " << got.error().Message();
    }
  }

  // Refusals of transfers that come before any device is asked.
  fs::create_directory(root + "/x.txt.quarrix-part");
  struct Refusal {
    std::function<base::Result<admincore::TransferResult>()> call;
    std::string error;
  };
  // x.txt does not exist, only a folder under its staging name, so that refusal comes from the
  // staging check alone. "in-link" and "a" are refused although overwrite is true.
  const Refusal refusals[] = {
      {[&] { return app->workspace().DownloadRemoteToLocal("/r", "in-link", true); },
       "local destination is not a regular file"},
      {[&] { return app->workspace().DownloadRemoteToLocal("/r", "a", true); },
       "local destination is not a regular file"},
      {[&] { return app->workspace().DownloadRemoteToLocal("/r", "file.txt", false); },
       "local destination exists"},
      {[&] { return app->workspace().DownloadRemoteToLocal("/r", "x.txt", true); },
       "local destination is not a regular file"},
      // The destination's folder is reached as an upload's source is: no
      // link on the way.
      {[&] { return app->workspace().DownloadRemoteToLocal("/r", "out-link/x", true); },
       "local path must not pass through a symbolic link"},
      {[&] { return app->workspace().UploadLocalFile("a", "/r", false); },
       "selected local path is not a regular file"},
      {[&] { return app->workspace().UploadLocalFile(".", "/r", false); }, invalid},
  };
  for (const Refusal& r : refusals) {
    auto got = r.call();
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().Message(), r.error);
  }
  // "in-link" points at this file, so unchanged content shows that the refused downloads wrote
  // neither over it nor through the link.
  EXPECT_EQ(ReadAll(root + "/file.txt"), "hello");
}

TEST_F(LocalAreaTest, EntryLimitStopsAtOneMore) {
  ASSERT_TRUE(app->workspace().OpenLocalDirectory(root));
  fs::create_directory(root + "/many");
  // Repeats the value of kLocalEntryLimit, which is private to transfers.cpp; the two have to
  // change together. Exactly this many entries must still be listed, and the one added later must
  // fail.
  for (int i = 0; i < 4096; i++) WriteMode(root + "/many/" + std::to_string(i), "");
  auto full = app->workspace().ListLocalDirectory("many");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Entries->size(), 4096u);
  WriteMode(root + "/many/one-more", "");
  auto over = app->workspace().ListLocalDirectory("many");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "local directory exceeds entry limit");
}

TEST_F(LocalAreaTest, OpeningRoots) {
  // Both inputs are blank after trimming. The second round finds the folder already there and so
  // also covers the case where mkdir answers EEXIST.
  for (const char* blank : {"", "  \t"}) {
    auto opened = app->workspace().OpenLocalDirectory(blank);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Root, fs::canonical(dir / "home/Quarrix").string());
    // An empty folder has an entry list with nothing in it, unlike the cancelled dialog below,
    // which has no list at all.
    ASSERT_TRUE(opened->Entries.has_value());
    EXPECT_TRUE(opened->Entries->empty());
    struct stat st {};
    ASSERT_EQ(::stat(opened->Root.c_str(), &st), 0);
    // 0700 carries no group or other bits, so the usual umask values leave it unchanged and the
    // comparison can be exact.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A file is no root; the previous root stays.
  auto file = app->workspace().OpenLocalDirectory(root + "/file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "selected local path is not a directory");
  EXPECT_TRUE(app->workspace().ListLocalDirectory(".")->Root.ends_with("/home/Quarrix"));

  // A cancelled dialog answers an empty directory and keeps the root.
  app->Startup(WithDialogs(base::Context::Background(),
                           {.directory = [](const std::string&) -> base::Result<std::string> {
                             return std::string();
                           }}));
  auto cancelled = app->workspace().ChooseLocalDirectory("pick");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  // The null entries and empty root are how the receiver can tell a cancelled choice from an
  // opened folder.
  EXPECT_EQ(base::ToJSON(*cancelled), R"({"root":"","relative":"","entries":null})");
  EXPECT_TRUE(app->workspace().ListLocalDirectory(".")->Root.ends_with("/home/Quarrix"));
}

TEST_F(LocalAreaTest, SelectedDeviceFileWorkIsRefusedWhileAnotherRuns) {
  // Held by this thread until the test ends, so the calls below must fail at once; one that waited
  // for the lock would hang the test.
  std::unique_lock held(AppTestPeer::transfer(*app));
  EXPECT_EQ(app->workspace().UploadFile("/l", "/r", false).error().Message(),
            "another file transfer is already active");
  // The target's parent is the file system root, which opens without creating anything, so the
  // call gets as far as the busy check.
  EXPECT_EQ(app->workspace().DownloadFile("/r", "/l").error().Message(),
            "another file transfer is already active");
  EXPECT_EQ(app->workspace().ListRemoteDirectory("/r").error().Message(),
            "another file operation is already active");
  EXPECT_EQ(app->workspace().OpenRemoteText("/r").error().Message(),
            "another file operation is already active");
  EXPECT_EQ(app->workspace().SaveRemoteText("/r", "x", "", true).error().Message(),
            "another file operation is already active");
}

}  // namespace
}  // namespace quarrix::desktop
