/*
 * Tests the path lookup, the saving of the policy and the private file helpers below them. The
 * lookup tests point HOME and XDG_CONFIG_HOME elsewhere for one scope and compare the answers with
 * the real account entry of the user who runs them. The saving tests replace policyConfigPaths
 * with a list inside a temporary folder, so the real policy file stays untouched. Refusals are
 * checked by their exact message and, where a file already exists, by its unchanged content.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/policy.h"
#include "internal/aiauth/test_support.h"
#include "internal/base/files.h"

namespace quarrix::aiauth {
namespace {

using testing::TempDir;
using testing::ReadAll;

// Sets an environment variable for one scope.
class Env {
 public:
  // A null value unsets the variable. The old value is copied because setenv may invalidate the
  // pointer that getenv returned. The name is kept as a bare pointer and must outlive the object,
  // as the literals used here do.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Objects are destroyed in reverse order, so nested changes to one variable unwind step by step
  // to the first value.
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which is restored differently from one set to "".
  std::optional<std::string> old_;
};

TEST(PolicyAccountHome, ParseDirLines) {
  struct Case {
    const char* output;
    std::string want;  // the home, or the error
    bool ok;
  };
  // The second case mixes a blank line, a missing space after the colon and trailing spaces, yet
  // names one home. The last two show that the prefix must start the line and match in case.
  const Case cases[] = {
      {"name: me\ndir: /Users/me\nshell: /bin/zsh\n", "/Users/me", true},
      {"dir: /Users/me\n\ndir:/Users/me  \n", "/Users/me", true},
      {"dir: /Users/me\ndir: /Users/other\n", "OS policy account home is ambiguous", false},
      {"dir: Users/me\n", "OS policy account home is ambiguous", false},
      {"dir:   \n", "OS policy account home is ambiguous", false},
      {"name: me\n", "OS policy account home missing", false},
      {"", "OS policy account home missing", false},
      {" dir: /Users/me\n", "OS policy account home missing", false},
      {"Dir: /Users/me\n", "OS policy account home missing", false},
  };
  for (const Case& c : cases) {
    auto r = parseAccountHome(c.output);
    ASSERT_EQ(bool(r), c.ok) << c.output;
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.output;
  }
}

TEST(PolicyAccountHome, FromTheAccountDatabaseNotTheEnvironment) {
  TempDir dir;
  // HOME now differs from the account's home, so a lookup that followed the environment would fail
  // the comparison below. XDG_CONFIG_HOME is unset so that HOME decides the default path.
  Env home("HOME", dir.Path().c_str());
  Env xdg("XDG_CONFIG_HOME", nullptr);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, since getpwuid returns static storage that later lookups may overwrite.
  const std::string account = pw->pw_dir;
  auto h = policyAccountHome();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, account);

  auto paths = systemPolicyConfigPaths();
  ASSERT_TRUE(paths) << paths.error().Message();
  const std::string policy_dir = account + "/.config/quarrix/desktop";
  EXPECT_EQ(*paths, (std::vector<std::string>{policy_dir + "/ai-policy.json",
                                              policy_dir + "/config.json",
                                              dir.Path() + "/.config/quarrix/desktop/config.json"}));
  auto def = DefaultConfigPath();
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, paths->back());
  {
    Env same("HOME", account.c_str());
    auto two = systemPolicyConfigPaths();
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<std::string>{policy_dir + "/ai-policy.json",
                                              policy_dir + "/config.json"}))
        << "the account's own configuration is listed once";
  }
  // HOME is the temporary folder again here, so this shows XDG_CONFIG_HOME taking precedence over
  // it.
  Env custom("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(*DefaultConfigPath(), "/elsewhere/quarrix/desktop/config.json");
}

class SavePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = policyConfigPaths;
    // The function captures the fixture, so TearDown must put the old one back before the fixture
    // is destroyed. It returns the current paths on each call, which lets a test change the list
    // midway.
    policyConfigPaths = [this]() -> base::Result<std::vector<std::string>> { return paths; };
  }
  void TearDown() override { policyConfigPaths = saved_; }
  TempDir dir;
  // Built from dir, as is the list below, so dir has to be declared first.
  std::string folder = dir.Join("account/quarrix/desktop");
  std::vector<std::string> paths{folder + "/ai-policy.json", dir.Join("config.json")};

 private:
  std::function<base::Result<std::vector<std::string>>()> saved_;
};

TEST_F(SavePolicy, WritesPrivately) {
  // The folder does not exist yet: saving creates it, and the modes below cover both folder and
  // file. Zero hours come back as 3.
  ASSERT_TRUE(SaveConsolePolicy(true, 0));
  const std::string file = folder + "/ai-policy.json";
  EXPECT_EQ(ReadAll(file), R"({"ai_authorization":{"enabled":true,"default_hours":3}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(SaveConsolePolicy(false, 24));
  EXPECT_EQ(ReadAll(file), R"({"ai_authorization":{"enabled":false,"default_hours":24}})");
}

TEST_F(SavePolicy, Refusals) {
  const std::string file = folder + "/ai-policy.json";
  ASSERT_TRUE(base::MkdirAllPrivate(folder));
  // The folder is private but the file is readable by others, so the refusal comes from the file
  // alone.
  ASSERT_TRUE(base::WriteFileAtomic(file, base::AsBytes(std::string_view("old")), {.mode = 0644}));
  auto open_file = SaveConsolePolicy(true, 5);
  ASSERT_FALSE(open_file);
  EXPECT_EQ(open_file.error().Message(), "unsafe AI authorization destination");
  EXPECT_EQ(ReadAll(file), "old");

  // The file still has mode 0644, so getting the directory's message shows that the folder is
  // checked first.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto open_dir = SaveConsolePolicy(true, 5);
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().Message(), "AI authorization directory is not private");
  EXPECT_EQ(ReadAll(file), "old");

  paths.clear();
  auto none = SaveConsolePolicy(true, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "OS policy location unavailable");
}

TEST(PrivateFiles, ReadRefusals) {
  TempDir dir;
  const std::string file = dir.Join("f.json");
  ASSERT_TRUE(writePrivateBytes(file, "{}"));
  // The file holds two bytes: a limit of 2 admits it and a limit of 1 does not.
  EXPECT_TRUE(readPrivate(file, 2));
  const std::string unsafe = "AI authorization file has unsafe type, permissions or size";
  EXPECT_EQ(readPrivate(file, 1).error().Message(), unsafe);
  std::filesystem::create_symlink(file, dir.Join("link.json"));
  EXPECT_EQ(readPrivate(dir.Join("link.json"), 10).error().Message(), unsafe);
  // Read permission for others is enough to refuse the file, even with none for the group.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  EXPECT_EQ(readPrivate(file, 10).error().Message(), unsafe);
  EXPECT_EQ(readPrivate(dir.Path(), 10).error().Message(), unsafe);
  auto missing = readPrivate(dir.Join("none"), 10);
  ASSERT_FALSE(missing);
  // A missing file keeps its own error, so callers can tell it from one that was refused.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // A failed write leaves no temporary file behind.
  ASSERT_TRUE(writePrivateBytes(dir.Join("sub/a.json"), "1"));
  // A directory at the destination makes the write fail late enough to test the cleanup: a.json
  // and b.json are the two entries, and a leftover would be a third.
  std::filesystem::create_directory(dir.Join("sub/b.json"));
  EXPECT_FALSE(writePrivateBytes(dir.Join("sub/b.json"), "2"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Join("sub"))) entries++;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace quarrix::aiauth
