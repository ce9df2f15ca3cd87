/*
 * Tests the endpoint check, the token helpers and the private file writer. The endpoint and token
 * tests need no files. The SecretWrite tests share a fixture that makes a new temporary root for
 * each test and removes it afterwards; its helpers read back content, mode bits and folder
 * listings, so a test sees what was written and also what was left behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/opsaccount/opsaccount.h"

namespace quarrix::opsaccount {
namespace {

namespace fs = std::filesystem;

TEST(ValidEndpoint, Table) {
  // 8 bytes of scheme, 500 of letters and 8 of suffix make 516, four over the limit of 512, so
  // length is the only thing wrong with it.
  const std::string long_host = "https://" + std::string(500, 'a') + ".example";
  struct Case {
    std::string text, scheme;
    bool ok;
  } cases[] = {
      {"https://ops.example", "https", true},
      {"HTTPS://ops.example:8443/api/", "https", true},
      {"wss://relay.example/v1/connect", "wss", true},
      {"wss://relay.example/v1/connect", "https", false},
      {"http://ops.example", "https", false},
      {"https://", "https", false},
      {"https://:443/", "https", false},
      {"https://user@ops.example", "https", false},
      {"https://user:pw@ops.example", "https", false},
      {"https://ops.example/?a=1", "https", false},
      {"https://ops.example/?", "https", false},
      {"https://ops.example/#top", "https", false},
      {"ops.example", "https", false},
      {"", "https", false},
      {long_host, "https", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidEndpoint(c.text, c.scheme), c.ok) << c.text;
}

TEST(Tokens, FormatAndFreshness) {
  // Tokens and IDs share one set, so the 16 values of the loop must all differ from each other.
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    const std::string t = RandomToken();
    const std::string id = ID();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(t).second);
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Fixed digests pin the hash itself and the lowercase form, which a length check could not.
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class SecretWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "opsaccount-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a named
    // string.
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& p) {
    // lstat reports on the name itself, so a link would show its own mode and not its target's.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Nothing but the expected names is left in dir.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::string root;
};

TEST_F(SecretWriteTest, CreatesPrivateAncestorsAndReplaces) {
  const std::string dir = root + "/a/b";
  const std::string path = dir + "/completed.json";
  ASSERT_TRUE(SecretWrite(path, base::AsBytes("one")));
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(root + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  ::chmod(path.c_str(), 0644);  // replaced, not written through
  ASSERT_TRUE(SecretWrite(path, base::AsBytes("two")));
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(Mode(path), 0600u);
  // Two writes have passed by now, and neither may leave its temporary file beside the target.
  EXPECT_EQ(Names(dir), std::set<std::string>{"completed.json"});
}

TEST_F(SecretWriteTest, Refusals) {
  const std::string open_dir = root + "/open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  const std::string private_dir = root + "/private";
  fs::create_directory(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  // The link leads to a folder of mode 0700, so it can be refused only for being a link.
  fs::create_directory_symlink(private_dir, root + "/linked");
  fs::create_directory(private_dir + "/folder");
  std::ofstream(root + "/elsewhere") << "keep";
  fs::create_symlink(root + "/elsewhere", private_dir + "/link");
  struct Case {
    std::string path, message;
  } cases[] = {
      {open_dir + "/f.json", "unsafe private directory"},
      {root + "/linked/f.json", "unsafe private directory"},
      {private_dir + "/folder", "private file must be regular"},
      {private_dir + "/link", "private file must be regular"},
  };
  for (const Case& c : cases) {
    base::Status st = SecretWrite(c.path, base::AsBytes("x"));
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.message) << c.path;
  }
  // The target of the refused link must keep its text: nothing was written through it.
  EXPECT_EQ(Read(root + "/elsewhere"), "keep");
  // The two names made above are still the only ones, so the refusals left no temporary file.
  EXPECT_EQ(Names(private_dir), (std::set<std::string>{"folder", "link"}));
  EXPECT_TRUE(Names(open_dir).empty());
}

}  // namespace
}  // namespace quarrix::opsaccount
