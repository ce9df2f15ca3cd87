#include "internal/platform/procinfo/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarrix::platform::procinfo {
namespace {

using namespace std::chrono;

TEST(ProcInfoTest, ExecutableIsThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "quarrix_platform_procinfo_test");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(ProcInfoTest, StartTimeOrdersAgainstAFileWrittenBetween) {
  // This process started before the file was written; a child started after
  // it. Both are compared with the file's time as recovery does.
  char tmpl[] = "/tmp/procinfo-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/pid.json";
  std::ofstream(file) << ::getpid() << "\n";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto written = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));

  auto self = StartTime(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_LE(*self, written + seconds(1));
  EXPECT_GT(*self, written - hours(24 * 365));

  // The child waits to be killed; it is reaped at once.
  // A gap well past the 10 ms tick that limits both readings.
  std::this_thread::sleep_for(milliseconds(100));
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto later = StartTime(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_GT(*later, written);
  EXPECT_GT(*later, *self);

  EXPECT_FALSE(StartTime(child).has_value());  // reaped: gone
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarrix::platform::procinfo
