/*
 * Exercises Copy on real files: each test builds a source under its own temporary directory,
 * copies it to a sibling path, and compares contents and permission bits read back from both
 * sides. The expected modes come from the source itself, so the checks hold under whatever umask
 * the test runs with. Refusals are tested too: an existing destination, symbolic links and a pipe.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/ditto/ditto.h"

namespace quarrix::platform::ditto {
namespace {

namespace fs = std::filesystem;

// Owns one scratch directory, so tests cannot collide. Removal takes an error_code because a throw
// from a destructor would end the test program.
class Dir {
 public:
  Dir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/ditto-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void Put(const std::string& path, std::string_view data, mode_t mode) {
  {
    // The inner scope closes the stream, so the data is written out before the mode changes. The
    // separate chmod sets the exact mode, which the umask would otherwise trim at creation.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  // lstat describes the path itself and not a link's target. The mask drops the file type and
  // keeps setuid, setgid and sticky beside the rwx bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DittoTest, CopiesTreeWithModes) {
  Dir d;
  const std::string src = d.Path() + "/A.app";
  fs::create_directories(src + "/Contents/MacOS");
  fs::create_directories(src + "/Contents/empty");
  Put(src + "/Contents/MacOS/Quarrix", std::string(300000, 'q'), 0755);
  Put(src + "/Contents/Info.plist", "<plist/>", 0640);
  // The path resolves to "Contents/odd name", so the folder named empty stays empty, while an
  // empty file and a name with a space are covered as well.
  Put(src + "/Contents/empty/../odd name", "", 0600);
  // With a umask of 022 a new directory gets 0755, so 0750 shows that directory modes are carried
  // over too.
  ASSERT_EQ(::chmod((src + "/Contents/empty").c_str(), 0750), 0);

  const std::string dst = d.Path() + "/B.app";
  ASSERT_TRUE(Copy(src, dst).has_value());
  for (const char* rel :
       {"", "/Contents", "/Contents/MacOS", "/Contents/empty", "/Contents/MacOS/Quarrix",
        "/Contents/Info.plist", "/Contents/odd name"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ModeOf(dst + rel), ModeOf(src + rel));
  }
  EXPECT_EQ(Slurp(dst + "/Contents/MacOS/Quarrix"), std::string(300000, 'q'));
  EXPECT_EQ(Slurp(dst + "/Contents/Info.plist"), "<plist/>");

  // A single file, and a destination that already exists.
  ASSERT_TRUE(Copy(src + "/Contents/MacOS/Quarrix", d.Path() + "/quarrix").has_value());
  EXPECT_EQ(ModeOf(d.Path() + "/quarrix"), 0755u);
  // The destination is the file made just above; the next line does the same with the whole tree
  // at dst.
  EXPECT_FALSE(Copy(src + "/Contents/Info.plist", d.Path() + "/quarrix").has_value());
  EXPECT_FALSE(Copy(src, dst).has_value());
}

// More files than are held open for their flush at once: each arrives whole,
// with its mode.
TEST(DittoTest, CopiesTreeOfManyFiles) {
  Dir d;
  const std::string src = d.Path() + "/A.app";
  fs::create_directories(src + "/Contents/Resources");
  constexpr int kFiles = 150;
  const auto name = [&](const std::string& root, int i) {
    return root + "/Contents/Resources/r" + std::to_string(i);
  };
  for (int i = 0; i < kFiles; i++) {
    // Size, letter and mode vary with i, so mixed-up files show: r0 is empty with 0640, r27 holds
    // 2619 bytes of 'b' with 0755.
    Put(name(src, i), std::string(static_cast<size_t>(i) * 97, static_cast<char>('a' + i % 26)),
        i % 2 ? 0755 : 0640);
  }
  const std::string dst = d.Path() + "/B.app";
  ASSERT_TRUE(Copy(src, dst).has_value());
  for (int i = 0; i < kFiles; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Slurp(name(dst, i)), Slurp(name(src, i)));
    EXPECT_EQ(ModeOf(name(dst, i)), ModeOf(name(src, i)));
  }
}

TEST(DittoTest, RefusesLinksAndSpecialFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& src)> add;
    std::string want;
  };
  const Case cases[] = {
      {"link inside", [](auto& s) { fs::create_symlink("/etc/hostname", s + "/link"); },
       "/link: symbolic link not copied"},
      {"link to a folder inside", [](auto& s) { fs::create_directory_symlink("/etc", s + "/etc"); },
       "/etc: symbolic link not copied"},
      {"pipe inside", [](auto& s) { ASSERT_EQ(::mkfifo((s + "/fifo").c_str(), 0600), 0); },
       "/fifo: special file not copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    const std::string src = d.Path() + "/src";
    fs::create_directory(src);
    c.add(src);
    auto st = Copy(src, d.Path() + "/dst");
    ASSERT_FALSE(st.has_value());
    // The wanted text follows the full source path, so the error must name the offending entry and
    // not just the tree.
    EXPECT_NE(st.error().Message().find(src + c.want), std::string::npos) << st.error().Message();
  }
  // Here the source itself is the link, and the refusal must come before anything is created at
  // the destination.
  Dir d;
  fs::create_directory_symlink("/etc", d.Path() + "/top");
  EXPECT_FALSE(Copy(d.Path() + "/top", d.Path() + "/dst").has_value());
  EXPECT_FALSE(fs::exists(d.Path() + "/dst"));
}

}  // namespace
}  // namespace quarrix::platform::ditto
