/*
 * Runs Install on throwaway homes and checks what ends up on disk. Home prepares a configuration
 * with one named device and works out the paths, but doesn't create .ssh, so a test that plants
 * files there makes it first. Put plants a file with an exact mode, Run installs, and Slurp reads
 * the result for comparison with the old bytes or a fresh Render. Further tests cover name
 * conflicts, ask the ssh client what it reads, and race renames against plain installs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/ownerssh/test_support.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::ownerssh {
namespace {

using testing::Fixture;
using testing::TempDir;

// Must equal the text of UnsafeFile() in the installer.
const std::string kUnsafeFile = "unsafe SSH config type, permissions or size";

// nullopt when the file can't be opened; an existing empty file gives an empty string, so the two
// can be told apart.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, std::string_view data, mode_t mode = 0600) {
  {
    // The stream lives in its own block so that the data is flushed and the file closed before the
    // mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  // An explicit chmod, because the umask would remove bits such as group write that some cases
  // need.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Repeats the installer's naming, 6 digest bytes as 12 hex digits, and has to change along with
// it.
std::string BackupName(std::string_view old) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(old));
  return "config.backup-" + base::HexEncode(base::ByteView(d.data(), 6));
}

// A home with a configured device named "web".
struct Home {
  Fixture f;
  TempDir home{"/tmp/osh-"};  // short: control paths stay within 80
  std::string ssh, managed, user;
  Home() {
    f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "web"};
    f.Write();
    ssh = home.Path() + "/.ssh";
    managed = ssh + "/quarrix";
    user = ssh + "/config";
  }
  // The path is quoted without escaping, which is enough for the plain temporary paths used with
  // it.
  std::string Include() const { return "Include \"" + managed + "/config\"\n"; }
  base::Result<Installed> Run() const {
    return Install(f.ConfigPath, "/usr/local/bin/quarrix", home.Path());
  }
};

TEST(InstallTest, UserConfigurations) {
  struct Case {
    std::string name;
    std::optional<std::string> old;  // nullopt: no file
    bool include_first = false;      // old begins with the Include line
    std::string want_after;          // after the Include line
    bool want_backup = false;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, "", false},
      {"empty file", "", false, "", false},
      {"own hosts", "Host a\n  User x\n", false, "Host a\n  User x\n", true},
      {"Include further down, with blanks", "Host a\n   INCLUDE_LINE  \nHost b", false,
       "Host a\nHost b", true},
      {"Include already first", "INCLUDE_LINE\nHost a\n", true, "Host a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    std::string old;
    if (c.old) {
      ASSERT_EQ(::mkdir(h.ssh.c_str(), 0700), 0);
      old = *c.old;
      // The final line feed is cut off, since the case text has its own after the marker or ends
      // there.
      const std::string inc = h.Include().substr(0, h.Include().size() - 1);
      // 12 is the length of INCLUDE_LINE. The loop ends because the inserted line doesn't contain
      // that word.
      for (size_t p; (p = old.find("INCLUDE_LINE")) != std::string::npos;) old.replace(p, 12, inc);
      Put(h.user, old);
    }
    // Stays zero when there is no file yet; the first comparison is made just for the case that
    // starts with one.
    struct stat before {};
    ::stat(h.user.c_str(), &before);
    auto got = h.Run();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ConfigPath, h.managed + "/config");
    if (c.include_first) {
      EXPECT_EQ(Slurp(h.user), old);
      struct stat after {};
      ::stat(h.user.c_str(), &after);
      // An atomic write puts a new file in place of the old, so the same inode number shows that
      // nothing was written, not even equal bytes.
      EXPECT_EQ(after.st_ino, before.st_ino) << "the user's file was rewritten";
    } else {
      EXPECT_EQ(Slurp(h.user), h.Include() + c.want_after);
    }
    // Without a file, old is empty, so this looks for a backup of empty text, which must not exist
    // either.
    EXPECT_EQ(Slurp(h.managed + "/" + BackupName(old)).has_value(), c.want_backup);
    if (c.want_backup) {
      EXPECT_EQ(Slurp(h.managed + "/" + BackupName(old)), old);
    }
    // Rendered from the same inputs, so this checks that Install stores the text unchanged, not
    // what the text says.
    auto rendered = Render(h.f.ConfigPath, "/usr/local/bin/quarrix", h.managed);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(Slurp(h.managed + "/config"), rendered->Text);
    for (const char* d : {"", "/quarrix", "/quarrix/cm"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((h.ssh + d).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    struct stat mf {};
    ASSERT_EQ(::lstat((h.managed + "/config").c_str(), &mf), 0);
    EXPECT_EQ(mf.st_mode & 0777, 0600u);

    // A second install leaves the user's file as it is.
    ::stat(h.user.c_str(), &before);
    // After the first run each case has the Include line at the top, so this run takes the path
    // that leaves the user's file alone.
    ASSERT_TRUE(h.Run());
    struct stat again {};
    ::stat(h.user.c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino);
  }
}

// Each hostile target is refused before anything is written: the user's
// file keeps its bytes and no managed file or backup appears.
TEST(InstallTest, HostileTargetsRefusedBeforeAnyWrite) {
  struct Case {
    std::string name;
    // Runs after .ssh has been made with mode 0700, so it can put its obstacle straight inside.
    std::function<void(const Home&)> plant;
    std::string want;
  };
  const std::string old = "Host mine\n";
  // The names steer the loop below: one that starts with ".ssh" or contains "planted" gets a
  // normal user file first, while the others create the user file themselves.
  const Case cases[] = {
      {"user config is a link",
       [](const Home& h) { ASSERT_EQ(::symlink("/etc/hostname", h.user.c_str()), 0); },
       kUnsafeFile},
      {"user config is a FIFO", [](const Home& h) { ASSERT_EQ(::mkfifo(h.user.c_str(), 0600), 0); },
       kUnsafeFile},
      {"user config is a folder",
       [](const Home& h) { ASSERT_EQ(::mkdir(h.user.c_str(), 0700), 0); }, kUnsafeFile},
      {"user config group-writable", [&](const Home& h) { Put(h.user, old, 0620); }, kUnsafeFile},
      {"user config other-writable", [&](const Home& h) { Put(h.user, old, 0602); }, kUnsafeFile},
      {"user config of 1 MiB + 1",
       [](const Home& h) { Put(h.user, std::string((1 << 20) + 1, '#')); }, kUnsafeFile},
      {".ssh with group bits", [](const Home& h) { ASSERT_EQ(::chmod(h.ssh.c_str(), 0750), 0); },
       "unsafe native SSH directory: SSH_DIR"},
      {".ssh/quarrix is a link",
       [](const Home& h) {
         // The link leads to a proper 0700 directory, so being a link is the sole ground for
         // refusal.
         ASSERT_EQ(::mkdir((h.home.Path() + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((h.home.Path() + "/elsewhere").c_str(), h.managed.c_str()), 0);
       },
       "unsafe native SSH directory: MANAGED"},
      {".ssh/quarrix with group bits",
       [](const Home& h) { ASSERT_EQ(::mkdir(h.managed.c_str(), 0750), 0); },
       "unsafe native SSH directory: MANAGED"},
      {"managed file planted as a link",
       [](const Home& h) {
         // The directory itself is in order, so the install gets past the directory checks and
         // reaches the planted file.
         ASSERT_EQ(::mkdir(h.managed.c_str(), 0700), 0);
         ASSERT_EQ(::symlink("/tmp/ownerssh-victim", (h.managed + "/config").c_str()), 0);
       },
       kUnsafeFile},
      {"backup planted as a link",
       [&](const Home& h) {
         ASSERT_EQ(::mkdir(h.managed.c_str(), 0700), 0);
         // The backup name depends on the old text, so this is the exact path the install would
         // use. It works because the user file holds the same text.
         ASSERT_EQ(::symlink("/tmp/ownerssh-victim", (h.managed + "/" + BackupName(old)).c_str()),
                   0);
       },
       kUnsafeFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    ASSERT_EQ(::mkdir(h.ssh.c_str(), 0700), 0);
    if (c.name.starts_with(".ssh") || c.name.find("planted") != std::string::npos) {
      Put(h.user, old);
    }
    c.plant(h);
    struct stat st {};
    // lstat keeps a link from counting as a regular file, and skipping the others matters because
    // reading the FIFO would block.
    const bool regular = ::lstat(h.user.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::optional<std::string> user_before = regular ? Slurp(h.user) : std::nullopt;
    auto got = h.Run();
    ASSERT_FALSE(got);
    std::string want = c.want;
    // SSH_DIR and MANAGED stand for paths that are known only once this case's Home exists.
    for (auto [key, value] : {std::pair{"SSH_DIR", h.ssh}, std::pair{"MANAGED", h.managed}}) {
      if (auto p = want.find(key); p != std::string::npos) want.replace(p, std::strlen(key), value);
    }
    EXPECT_EQ(got.error().Message(), want);
    if (regular) {
      EXPECT_EQ(Slurp(h.user), user_before);
    }
    // In a planted case the link itself may sit at this path, and lstat would find it.
    if (c.name.find("planted") == std::string::npos) {
      EXPECT_NE(::lstat((h.managed + "/config").c_str(), &st), 0);
    }
    // A write that followed a planted link would have created this file.
    EXPECT_NE(::lstat("/tmp/ownerssh-victim", &st), 0);
  }
}

TEST(InstallTest, RelativePathsAndCheckUserName) {
  Home h;
  // Each row has one relative path among three, so each of the three checks is hit alone.
  for (auto [cfg, prog, home] : {std::tuple{"config.json", "/q", "/h"}, std::tuple{"/c", "q", "/h"},
                                 std::tuple{"/c", "/q", "h"}}) {
    auto got = Install(cfg, prog, home);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "native SSH setup requires absolute paths");
  }

  struct Case {
    std::string line, name;
    bool conflict;
  };
  // " B " shows that the name is trimmed and letter case ignored, "web*" that a pattern is
  // compared as text, and Hostname that a keyword must match whole. A bare Host has no arguments
  // and so names nothing.
  const Case cases[] = {
      {"HOST web Work", "work", true},  {"Host a b", " B ", true},
      {"Hostname work", "work", false}, {"Host", "host", false},
      {"  host\tweb*", "web*", true},   {"Match host work", "work", true},
      {"# Host work", "work", false},
  };
  ASSERT_EQ(::mkdir(h.ssh.c_str(), 0700), 0);
  EXPECT_TRUE(CheckUserName("work", h.home.Path())) << "a missing file has no conflicts";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The line under test comes second, so the scan has to go on past an unrelated one.
    Put(h.user, "User x\n" + c.line + "\n");
    auto st = CheckUserName(c.name, h.home.Path());
    EXPECT_EQ(!st, c.conflict);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "SSH name conflicts with an existing user SSH host");
    }
  }
  // The name x would conflict here, but the file is refused for its mode before a line is parsed.
  Put(h.user, "Host x\n", 0666);
  auto unsafe = CheckUserName("x", h.home.Path());
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Message(), kUnsafeFile);
}

// What OpenSSH itself reads from the installed files: under homes whose
// names hold quoting and glob characters, `ssh -G` finds the Host block
// through the Include line, and never another folder's file.
TEST(InstallTest, OpenSSHReadsTheInstalledFile) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  // Each name has a character that is special to quoting, globbing, percent expansion or a shell,
  // and so could change the path if the Include line left it as it is.
  const std::string homes[] = {"a b",  "it's",  "q\"x", "back\\slash", "100%", "$(touch pwned)",
                               "a[1]", "star*", "what?"};
  for (const std::string& name : homes) {
    SCOPED_TRACE(name);
    Home h;
    const std::string home = h.home.Path() + "/" + name;
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    // The folder a glob would match instead, holding another account's file.
    if (name == "a[1]") {
      ASSERT_EQ(::mkdir((h.home.Path() + "/a1").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((h.home.Path() + "/a1/.ssh").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((h.home.Path() + "/a1/.ssh/quarrix").c_str(), 0700), 0);
      // As a glob, a[1] matches the folder a1. This file uses the same host name, so a wrong match
      // would print foreign.example as the hostname.
      Put(h.home.Path() + "/a1/.ssh/quarrix/config", "Host web\n  HostName foreign.example\n");
    }
    auto got = Install(h.f.ConfigPath, "/usr/local/bin/quarrix", home);
    ASSERT_TRUE(got) << got.error().Message();
    base::BufferWriter out, err;
    // -G prints the resulting options without connecting. -F names the file, since ssh would
    // otherwise read the configuration of the account that runs the test.
    auto proc =
        base::Process::Start(base::Context::Background(),
                             base::Command{.Path = "/usr/bin/ssh",
                                           .Args = {"-G", "-F", home + "/.ssh/config", "web"},
                                           .Stdout = &out,
                                           .Stderr = &err});
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->Wait()) << std::string(err.Data().begin(), err.Data().end());
    const std::string text(out.Data().begin(), out.Data().end());
    // The line feeds at both ends make this match a whole line, not part of another option or a
    // longer host name.
    EXPECT_NE(text.find("\nhostname " + h.f.Devices[0].Instance() + ".quarrix-endpoint.invalid\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nhostkeyalias " + h.f.Devices[0].Instance() + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarrix::ownerssh

namespace quarrix::ownerssh {
namespace {

// Renames write config.json and install under the lock; preparations
// install alone, reading whatever config.json holds. Without the lock a
// preparation that read the file before a rename could install after it
// and bring the old name back. Every round ends with the managed file
// equal to the rendering of the final configuration.
TEST(InstallTest, RenamesAndPreparationsNeverInterleave) {
  Home h;
  const std::string prog = "/usr/local/bin/quarrix";
  // Creates the directories and the managed file, so the rounds start from a finished install.
  ASSERT_TRUE(h.Run());
  const std::string instance = h.f.Devices[0].Instance();
  // The order of the three threads is left to the scheduler, so many rounds are needed to meet
  // different orders.
  for (int round = 0; round < 200; round++) {
    std::vector<std::jthread> threads;
    threads.emplace_back([&, round] {
      const InstallLock held;
      auto cfg = adminconfig::Load(h.f.ConfigPath);
      ASSERT_TRUE(cfg);
      // Two names in turn, so the history stays within its bound.
      auto renamed = cfg->RenameSSH(instance, round % 2 == 0 ? "web-b" : "web");
      ASSERT_TRUE(renamed) << renamed.error().Message();
      ASSERT_TRUE(base::WriteFileAtomic(h.f.ConfigPath, base::AsBytes(base::ToJSON(*renamed))));
      // Passes held on, because the overload without it would try to lock the same mutex a second
      // time in this thread.
      ASSERT_TRUE(Install(held, h.f.ConfigPath, prog, h.home.Path()));
    });
    for (int p = 0; p < 2; p++) {
      threads.emplace_back([&] { ASSERT_TRUE(Install(h.f.ConfigPath, prog, h.home.Path())); });
    }
    // Destroying a jthread joins it, so all three installs are finished before the files are
    // compared.
    threads.clear();
    auto rendered = Render(h.f.ConfigPath, prog, h.managed);
    ASSERT_TRUE(rendered);
    // Either order ends the same way: an install before the rename is overwritten by the rename's
    // own, and one after it reads the new configuration.
    ASSERT_EQ(Slurp(h.managed + "/config"), rendered->Text) << "round " << round;
  }
}

}  // namespace
}  // namespace quarrix::ownerssh
