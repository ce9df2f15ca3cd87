/*
 * Checks the node file helpers against real environment variables, files and mode bits, comparing
 * paths, contents and error texts. The file tests share a fixture whose temporary directory holds
 * what they write; a helper there sets an explicit mode before the code under test opens the file.
 * The path test changes the process environment, so a guard object restores the old values after
 * each case. The key store test looks at which store class a mode yields and how other modes are
 * refused.
 */
#include "internal/node/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/keystore/file.h"
#include "internal/keystore/platform.h"
#include "internal/state/test_util.h"

namespace quarrix::node {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // The stream is a temporary, so it is flushed and closed when this statement ends, before the
  // mode changes and before the code under test opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // An explicit chmod gives the exact mode whatever the umask is. Truncating a file that already
  // exists keeps its old mode, so cases that reuse one name need this too.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t Mode(const std::string& path) {
  // lstat describes the path itself and does not follow a link. The mask keeps the permission,
  // setuid, setgid and sticky bits and drops the file type, so results compare directly with
  // values such as 0600.
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied because getenv points into the environment, which the next call
    // changes. nullopt means the variable was not set, which differs from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An empty XDG_CONFIG_HOME counts as unset and falls back to HOME, whose trailing slash does not
// double in the path. A relative one is an error even though HOME is usable.
TEST(DefaultPaths, UnderTheUserConfigurationDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string state;  // empty: error
    std::string error;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/quarrix/admin/state.json", ""},
      {"", "/home/u", "/home/u/.config/quarrix/admin/state.json", ""},
      {nullptr, "/home/u/", "/home/u/.config/quarrix/admin/state.json", ""},
      {"cfg", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = DefaultPaths("admin");
    if (c.state.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->StatePath, c.state);
    // For "/cfg/quarrix/admin/state.json" the expected key directory is "/cfg/quarrix/admin/keys",
    // beside the state file.
    EXPECT_EQ(got->KeyDir, base::DirName(c.state) + "/keys");
  }
}

class FilesTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }
  state::testing::TempDir dir_;
};

// The mode cases show that group and other bits refuse a file while owner bits do not: 0700
// passes, 0640 and 0604 fail. Length counts after trimming, so 31 letters and a newline fail
// although the file has 32 bytes.
TEST_F(FilesTest, ReadSecretFile) {
  const std::string token(40, 't');
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;  // the text, or the error message
    bool ok;
  } cases[] = {
      {"private", token, 0600, token, true},
      {"owner bits are not examined", token, 0700, token, true},
      {"trimmed", " \n" + token + "\r\n\t", 0400, token, true},
      {"shortest", std::string(32, 'a') + "\n", 0600, std::string(32, 'a'), true},
      {"longest", std::string(4096, 'a'), 0600, std::string(4096, 'a'), true},
      {"group readable", token, 0640, "secret file permissions are 0640, require 0600 or stricter",
       false},
      {"world readable", token, 0604, "secret file permissions are 0604, require 0600 or stricter",
       false},
      {"too short", std::string(31, 'a') + "\n", 0600, "secret file has invalid length", false},
      {"too long", std::string(4097, 'a'), 0600, "secret file has invalid length", false},
      {"blank", " \n ", 0600, "secret file has invalid length", false},
      {"huge", std::string(2 << 20, 'a'), 0600, "secret file has invalid length", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("token"), c.content, c.mode);
    auto got = ReadSecretFile(P("token"));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(base::AsString(got->View()), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Reached through a link, the file it leads to is what counts.
  WriteFile(P("token"), token, 0600);
  fs::create_symlink(P("token"), P("link"));
  auto linked = ReadSecretFile(P("link"));
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(base::AsString(linked->View()), token);
  EXPECT_TRUE(base::Is(ReadSecretFile(P("missing")).error(), base::ErrNotExist));
}

TEST_F(FilesTest, WritePublicFile) {
  const std::string path = P("out/artifacts/bundle.cbor");
  // One size below and one above the accepted range: 0 and 1,048,577 bytes. The missing "out"
  // directory afterwards shows the size is checked before anything is created.
  for (size_t n : {size_t{0}, kMaxArtifactSize + 1}) {
    EXPECT_EQ(WritePublicFile(path, base::Bytes(n, 1)).error().Message(),
              "invalid public artifact size");
  }
  EXPECT_FALSE(fs::exists(P("out")));
  ASSERT_TRUE(WritePublicFile(path, base::ToBytes("first")));
  ASSERT_TRUE(WritePublicFile(path, base::Bytes(kMaxArtifactSize, 'x')));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(P("out")), 0700u);
  EXPECT_EQ(Mode(P("out/artifacts")), 0700u);
  EXPECT_EQ(fs::file_size(path), kMaxArtifactSize);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(P("out/artifacts"))) entries++;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // An existing directory keeps its mode.
  ASSERT_TRUE(base::MkdirAllPrivate(P("shared")));
  // Widened on purpose, so a helper that forced 0700 onto directories it did not make would fail
  // here.
  ASSERT_EQ(::chmod(P("shared").c_str(), 0755), 0);
  ASSERT_TRUE(WritePublicFile(P("shared/x"), base::ToBytes("x")));
  EXPECT_EQ(Mode(P("shared")), 0755u);
}

TEST_F(FilesTest, ReadArtifact) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {kMaxArtifactSize, true}, {kMaxArtifactSize + 1, false}};
  for (const auto& c : cases) {
    // Mode 0644 is accepted here, unlike for secret files: an artifact may be readable by others.
    WriteFile(P("artifact"), std::string(c.size, 'a'), 0644);
    auto got = ReadArtifact(P("artifact"));
    if (c.ok) {
      ASSERT_TRUE(got) << c.size << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().Message(), "artifact has invalid size");
    }
  }
  EXPECT_TRUE(base::Is(ReadArtifact(P("missing")).error(), base::ErrNotExist));
}

TEST(KeyStore, Modes) {
  for (std::string_view mode : {"", "platform"}) {
    auto s = KeyStore(mode, "/k");
    ASSERT_TRUE(s) << mode;
    EXPECT_NE(dynamic_cast<keystore::PlatformStore*>(s->get()), nullptr) << mode;
  }
  auto file = KeyStore("file", "/k");
  ASSERT_TRUE(file);
  // The cast yields null for another store class. The pointer is borrowed; the result still owns
  // the store.
  auto* fs = dynamic_cast<keystore::FileStore*>(file->get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Dir(), "/k");
  // Mode names are matched with their case, so "File" is not "file".
  EXPECT_EQ(KeyStore("File", "/k").error().Message(), "unsupported key store mode \"File\"");
  EXPECT_EQ(KeyStore("keychain", "/k").error().Message(),
            "unsupported key store mode \"keychain\"");
}

}  // namespace
}  // namespace quarrix::node
