#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/launch/launch.h"
#include "testing/eventually.h"

namespace quarrix::platform::launch {
namespace {

namespace fs = std::filesystem;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bundle_ = dir_ + "/Sorvenet.app";
    fs::create_directories(bundle_ + "/Contents/MacOS");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Program(const std::string& text, mode_t mode = 0755) {
    const std::string exe = bundle_ + "/Contents/MacOS/Quarrix";
    { std::ofstream(exe) << text; }
    ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
  }

  std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_, bundle_;
};

// The opened console tells what it was given: its own process id, parent,
// session, arguments and streams, and whether a descriptor of the opener
// reached it.
TEST_F(OpenTest, StartsDetachedInItsOwnSession) {
  const std::string report = dir_ + "/report";
  Program(
      "#!/bin/sh\n"
      "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
      "leak=no; [ -e /proc/$$/fd/42 ] && leak=yes\n"
      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "{ echo \"$pid $ppid $sid\"; echo \"$*\"; echo \"$streams\"; echo \"leak=$leak\"; } > " +
      report +
      ".tmp\n"
      "mv " +
      report + ".tmp " + report + "\n");
  // A descriptor without close-on-exec, as a careless library might leave.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[1], 42), 42);

  auto st = Open(bundle_, {"--sorvenet-update-trial", "/tmp/job dir"});
  ::close(42);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(quarrix::testing::Eventually([&] { return fs::exists(report); }));

  std::istringstream lines(Read(report));
  pid_t pid = 0, ppid = 0, sid = 0;
  lines >> pid >> ppid >> sid;
  EXPECT_GT(pid, 1);
  // A session of its own, which it does not lead, so it never gains a
  // terminal; and not our child.
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(sid, pid);
  EXPECT_NE(ppid, ::getpid());
  std::string rest((std::istreambuf_iterator<char>(lines)), {});
  EXPECT_EQ(rest,
            "\n--sorvenet-update-trial /tmp/job dir\n/dev/null\n/dev/null\n/dev/null\nleak=no\n");
  // Nothing of ours is left to reap: neither the console nor the process
  // that started it.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenTest, FailsWhenTheConsoleCannotStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"no executable", [] {}, "no such file or directory"},
      {"not executable", [&] { Program("#!/bin/sh\n", 0644); }, "permission denied"},
      {"no bundle", [&] { fs::remove_all(bundle_); }, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    fs::create_directories(bundle_ + "/Contents/MacOS");
    c.arrange();
    auto st = Open(bundle_, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "open: exec " + bundle_ + "/Contents/MacOS/Quarrix: " + c.want);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

}  // namespace
}  // namespace quarrix::platform::launch
