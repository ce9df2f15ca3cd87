/*
 * Runs Extract on small kits built in memory, each in its own temporary folder beside an empty
 * payload directory. Good kits are checked for content, file type and permissions. Bad ones are
 * checked for the error and for anything left outside the payload. Several cases forge a header
 * field after the member is built, so that the header and the data disagree.
 */
#include "internal/desktopupdate/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/desktopupdate/test_products.h"
#include "testing/updatefeed/updatefeed.h"

namespace quarrix::desktopupdate {
namespace {

using testing::Put;
using testing::Slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// The members and the zip writer of the update host's stand-in, which can
// make a header say what the data does not.
using Member = ::quarrix::testing::KitMember;
using ::quarrix::testing::Zip;
Member Dir(std::string name) { return ::quarrix::testing::KitDir(std::move(name)); }
// The mode goes into the member's header, so a test can ask for bits such as 04777 that Extract
// must drop.
Member File(std::string name, std::string data, uint32_t mode = 0644) {
  return ::quarrix::testing::KitFile(std::move(name), std::move(data), mode);
}

// The kit in a fresh folder beside an empty payload directory.
struct Kit {
  // Must stay the first member: zip and payload are initialised from its path, in declaration
  // order.
  TempDir dir;
  std::string zip = dir.Path() + "/kit.zip";
  std::string payload = dir.Path() + "/payload";
  explicit Kit(const std::vector<Member>& members) {
    Put(zip, Zip(members), 0600);
    fs::create_directory(payload);
  }
  // Every entry of the folder, so a test sees anything written outside the payload.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // The iterator does not follow directory links by default, so a link is listed as an entry and
    // its target is not walked.
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
      out.push_back(fs::relative(e.path(), dir.Path()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Uses lstat so a link would show its own mode, and keeps the bits above 0777 so that a surviving
// set-user-ID bit fails the comparison.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask can be read only by setting it, so it is changed for a moment and put back at once.
mode_t Umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// The kit has no entries for Contents, MacOS or Resources, so their parents must be made on the
// way. The 04777 member tests the permission mask, and the empty file must exist although no data
// is ever written to it.
TEST(ExtractTest, GoodKit) {
  Kit kit({Dir("Sorvenet.app/"), File("Sorvenet.app/Contents/Info.plist", "<plist/>\n"),
           File("Sorvenet.app/Contents/MacOS/Quarrix", "#!/bin/sh\n", 04777), File("quarrix", "cli", 0700),
           File("Sorvenet.app/Contents/Resources/empty", "")});
  ASSERT_TRUE(Extract(kit.zip, kit.payload).has_value());
  const std::string app = kit.payload + "/Sorvenet.app";
  EXPECT_EQ(Slurp(app + "/Contents/Info.plist"), "<plist/>\n");
  EXPECT_EQ(Slurp(app + "/Contents/MacOS/Quarrix"), "#!/bin/sh\n");
  EXPECT_EQ(Slurp(kit.payload + "/quarrix"), "cli");
  // The expected modes allow for the umask of whoever runs the test: with 022 this is 0755, with
  // 077 it is 0700.
  EXPECT_EQ(Perm(app + "/Contents/MacOS/Quarrix"), 0755 & ~Umask());
  EXPECT_EQ(Perm(kit.payload + "/quarrix"), 0700 & ~Umask());
  EXPECT_EQ(Perm(app + "/Contents/Info.plist"), 0644 & ~Umask());
  EXPECT_EQ(Perm(app + "/Contents"), 0755 & ~Umask());
  EXPECT_TRUE(fs::is_regular_file(app + "/Contents/Resources/empty"));
}

// Each case is one kit that must fail. The name, type and total size cases compare the whole
// message; the size and CRC cases look for a fragment, since the full text also holds the member's
// name and, for the last two, the zip library's wording.
TEST(ExtractTest, BadKits) {
  const std::string tooLarge = "expanded update too large";
  struct Case {
    const char* label;
    std::vector<Member> members;
    std::string want;
    bool exact = true;
  };
  const std::vector<Case> cases = {
      {"dot", {File("./quarrix", "x")}, "unsafe update member"},
      {"parent", {File("Sorvenet.app/../x", "x")}, "unsafe update member"},
      {"escape", {File("../quarrix", "x")}, "unsafe update member"},
      {"absolute", {File("/quarrix", "x")}, "unsafe update member"},
      {"other", {File("other", "x")}, "unsafe update member"},
      {"prefix", {File("Sorvenet.appx", "x")}, "unsafe update member"},
      {"empty element", {File("Sorvenet.app//x", "x")}, "unsafe update member"},
      {"backslash", {File("Sorvenet.app/a\\..\\..\\x", "x")}, "unsafe update member"},
      {"duplicate directory", {Dir("Sorvenet.app/"), Dir("Sorvenet.app")}, "unsafe update member"},
      {"duplicate file", {File("quarrix", "a"), File("quarrix", "b")}, "unsafe update member"},
      {"symlink",
       {Dir("Sorvenet.app/"),
        Member{.name = "Sorvenet.app/link", .data = "/etc", .mode = S_IFLNK | 0777}},
       "special update member"},
      {"character device", {Member{.name = "quarrix", .mode = S_IFCHR | 0644}}, "special update member"},
      {"block device", {Member{.name = "quarrix", .mode = S_IFBLK | 0644}}, "special update member"},
      {"socket", {Member{.name = "quarrix", .mode = S_IFSOCK | 0644}}, "special update member"},
      {"declared too large", {File("quarrix", "x")}, tooLarge},
      {"longer than declared", {File("quarrix", std::string(300000, 'q'))}, "exceeds its declared size", false},
      {"shorter than declared", {File("quarrix", "01234")}, "wrong size", false},
      {"bad crc", {File("quarrix", "0123456789")}, "bad CRC", false},
  };
  // Taken by copy because the header fields of the first member are changed below, while the table
  // is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = c.label;
    // Declares 536870913 bytes, one past the limit, for a single byte of data, so the refusal must
    // come from the header alone.
    if (label == "declared too large") c.members[0].declared = uint32_t{kMaxKitExpanded + 1};
    // The data is 300000 bytes, more than two of writeFile's 131072-byte buffers, so the copy must
    // stop early instead of finding the excess at the end.
    if (label == "longer than declared") c.members[0].declared = 5;
    // Five bytes are present and ten declared. The expected text is the zip reader's, which
    // reports the mismatch before writeFile's own check for short data is reached.
    if (label == "shorter than declared") c.members[0].declared = 10;
    // One bit off the data's CRC-32, 0xA684C7C6.
    if (label == "bad crc") c.members[0].crc = 0xA684C7C6u ^ 1u;
    Kit kit(c.members);
    const auto s = Extract(kit.zip, kit.payload);
    // Must stop the case here, since s.error() is read next.
    ASSERT_FALSE(s.has_value());
    if (c.exact) {
      EXPECT_EQ(s.error().Message(), c.want);
    } else {
      EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
    }
    // Nothing beside the payload, and never more than a member declared.
    for (const std::string& e : kit.Entries()) {
      EXPECT_TRUE(e == "kit.zip" || e == "payload" || e.starts_with("payload/")) << e;
    }
    // The output file is created before the first read, so it exists even though the copy failed;
    // it may hold at most the five declared bytes.
    if (label == "longer than declared") {
      EXPECT_LE(fs::file_size(kit.payload + "/quarrix"), 5u);
    }
  }
}

// The zip reader reports a member marked as a named pipe as a plain file;
// it must come out as one, never as a pipe.
TEST(ExtractTest, PipeBecomesFile) {
  Kit kit({Member{.name = "quarrix", .data = "x", .mode = S_IFIFO | 0644}});
  const auto s = Extract(kit.zip, kit.payload);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // symlink_status does not follow a link, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kit.payload + "/quarrix")));
}

TEST(ExtractTest, MemberCount) {
  std::vector<Member> members = {Dir("Sorvenet.app/")};
  // Starts at 1 because Sorvenet.app is already a member: 1 + 9999 makes exactly 10000, the last
  // being d9999.
  for (int i = 1; i < kMaxKitMembers; i++) members.push_back(Dir("Sorvenet.app/d" + std::to_string(i) + "/"));
  {
    Kit kit(members);
    ASSERT_TRUE(Extract(kit.zip, kit.payload).has_value());
    EXPECT_TRUE(fs::is_directory(kit.payload + "/Sorvenet.app/d9999"));
  }
  // The 10001st member. It comes last, so a single pass would have unpacked 10000 directories
  // before noticing.
  members.push_back(File("quarrix", "x"));
  Kit kit(members);
  const auto s = Extract(kit.zip, kit.payload);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "too many update members");
  // Shows that counting is finished before anything is written.
  EXPECT_TRUE(fs::is_empty(kit.payload));
}

// Only failure is checked, as the message text belongs to the zip library.
TEST(ExtractTest, NotAZip) {
  TempDir d;
  Put(d.Path() + "/kit.zip", "not a zip at all");
  EXPECT_FALSE(Extract(d.Path() + "/kit.zip", d.Path()).has_value());
}

}  // namespace
}  // namespace quarrix::desktopupdate
