// The window tests run against a private X server that this process starts
// and stops: one per test program, never the user's display.
#include <gtest/gtest.h>

#include "internal/platform/windowshell/xvfb.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pid_t x = quarrix::platform::windowshell::StartXvfb();
  if (x < 0) return 2;
  int rc = RUN_ALL_TESTS();
  quarrix::platform::windowshell::StopXvfb(x);
  return rc;
}
