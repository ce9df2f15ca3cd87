/*
 * Checks which argument lists the shell command accepts and what it reads from them, using one
 * table of good and bad forms.
 */
#include "cmd/quarrix/shell.h"

#include <gtest/gtest.h>

namespace quarrix::cli {
namespace {

TEST(ShellArgs, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool owner;
  };
  const std::string usage = "usage: quarrix shell <instance> [--owner] --config <path>";
  // The good rows vary the order and the owner flag. The bad rows leave out the path, give it
  // empty, repeat a flag, an instance or a path, or use an unknown option.
  const Case cases[] = {
      {{"abc", "--config", "/c.json"}, true, false},
      {{"abc", "--owner", "--config", "/c.json"}, true, true},
      {{"--config", "/c.json", "abc", "--owner"}, true, true},
      {{"abc"}, false, false},
      {{"abc", "--config"}, false, false},
      {{"abc", "--config", ""}, false, false},
      {{"abc", "--owner", "--owner", "--config", "/c.json"}, false, false},
      {{"abc", "def", "--config", "/c.json"}, false, false},
      {{"abc", "--config", "/c.json", "--config", "/d.json"}, false, false},
      {{"abc", "--root", "--config", "/c.json"}, false, false},
  };
  for (const Case& c : cases) {
    auto got = ParseShellArgs(c.args);
    // This must stop the test on a mismatch, because the lines below read the value or the error
    // that c.ok promises.
    ASSERT_EQ(got.has_value(), c.ok) << ::testing::PrintToString(c.args);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), usage);
      continue;
    }
    EXPECT_EQ(got->Instance, "abc");
    EXPECT_EQ(got->Config, "/c.json");
    EXPECT_EQ(got->Owner, c.owner);
  }
}

}  // namespace
}  // namespace quarrix::cli
