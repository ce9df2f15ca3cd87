#include "internal/platform/windowshell/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quarrix::platform::windowshell {

pid_t StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::string fd = std::to_string(fds[1]);
  const char* args[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen",  "0",
                        "1280x800x24", "-nolisten",  "tcp",      "-noreset", nullptr};
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The server ends with this process, and keeps off its output.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(fds[0]);
    execvp("Xvfb", const_cast<char**>(args));
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the display number it chose once it accepts clients.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    StopXvfb(pid);
    std::fprintf(stderr, "Xvfb gave no display\n");
    return -1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // Dialogs save their settings; keep them in memory, off the user's store.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return pid;
}

void StopXvfb(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace quarrix::platform::windowshell
