#include "internal/platform/terminal/terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace quarrix::platform::terminal {
namespace {

TEST(MacForm, ScriptAndArgumentsAreExact) {
  const std::vector<std::string> lines = {
      "on run argv",
      "\tset shellCommand to item 1 of argv",
      "\tset wasRunning to application \"Terminal\" is running",
      "\ttell application \"Terminal\"",
      "\t\tactivate",
      "\t\tif wasRunning then",
      "\t\t\tdo script shellCommand",
      "\t\telse if (count of windows) > 0 then",
      "\t\t\tdo script shellCommand in front window",
      "\t\telse",
      "\t\t\tdo script shellCommand",
      "\t\tend if",
      "\tend tell",
      "end run"};
  std::string joined;
  // The separator goes before each line but the first, so a line feed after the last one would
  // fail the comparison.
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(MacScript(), joined);

  // Quotes, a line feed and a command substitution are all here, so splitting, escaping or
  // expanding the command on the way would show.
  const std::string command = "/usr/bin/ssh -F '/a b' 'it'\\''s'\n$(x)";
  const base::Command mac = MacCommand(command);
  EXPECT_EQ(mac.Path, "/usr/bin/osascript");
  EXPECT_EQ(mac.Args, (std::vector<std::string>{"-e", joined, command}));
  const base::Command linux_form = LinuxCommand(command);
  EXPECT_EQ(linux_form.Path, "x-terminal-emulator");
  EXPECT_EQ(linux_form.Args, (std::vector<std::string>{"-e", "/bin/sh", "-c", command}));
}

#ifndef __APPLE__
// The emulator found on PATH is the recorder; it only records here.
class LinuxOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarrix-term-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_symlink(QUARRIX_TERMINAL_RECORDER, dir_ + "/x-terminal-emulator");
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    // The directory goes in front of the old PATH, so the recorder wins over an emulator installed
    // on the machine.
    ASSERT_EQ(::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1), 0);
    ASSERT_EQ(::setenv("QUARRIX_RECORDER_LOG", (dir_ + "/log").c_str(), 1), 0);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("QUARRIX_RECORDER_LOG");
    ::unsetenv("QUARRIX_RECORDER_EXIT");
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::vector<std::string>> Recorded() {
    std::vector<std::vector<std::string>> out;
    // If no log was written the stream fails to open and the result is empty, which a size check
    // then catches.
    std::ifstream in(dir_ + "/log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> argv;
      EXPECT_TRUE(base::FromJSON(line, argv)) << line;
      out.push_back(argv);
    }
    return out;
  }
  std::string dir_, old_path_;
};

TEST_F(LinuxOpen, StartsTheEmulatorWithTheCommandAsOneArgument) {
  ASSERT_EQ(::setenv("QUARRIX_RECORDER_EXIT", "0", 1), 0);
  const std::string command = "printf '%s' \"$(id)\" `x`\nnext line";
  ASSERT_TRUE(Open(base::Context::Background(), command));
  const auto got = Recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"x-terminal-emulator", "-e", "/bin/sh", "-c",
                                              command}));
}

TEST_F(LinuxOpen, AnEmulatorThatFailsAtOnceOrIsMissingIsAnError) {
  ASSERT_EQ(::setenv("QUARRIX_RECORDER_EXIT", "3", 1), 0);
  // The wide check window gives a slow machine time to see the recorder exit.
  auto failed = Open(base::Context::Background(), "true", std::chrono::seconds(30));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");

  std::filesystem::remove(dir_ + "/x-terminal-emulator");
  // PATH shrinks to the now emptied directory; with the old entries still in it, an installed
  // emulator could be found and started.
  ASSERT_EQ(::setenv("PATH", dir_.c_str(), 1), 0);
  auto missing = Open(base::Context::Background(), "true");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFoundInPath)) << missing.error().Message();
}
#endif

}  // namespace
}  // namespace quarrix::platform::terminal
