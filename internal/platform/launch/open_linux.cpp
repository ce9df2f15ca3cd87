// The bundle's executable started in a new session by a short-lived
// intermediate process, which ends at once: the console left running is
// adopted by the system, which reaps it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/files.h"
#include "internal/platform/launch/launch.h"

extern char** environ;

namespace quarrix::platform::launch {

namespace {

// What a child reports through the status pipe before it ends.
struct ChildFailure {
  int step;  // 0 fork, 1 exec
  int err;
};

[[noreturn]] void Report(int fd, int step, int err) {
  ChildFailure f{step, err};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

base::Status Open(const std::string& bundle, const std::vector<std::string>& args) {
  const std::string exe = bundle + "/" + kBundleExecutable;
  // Everything the children need is made before the fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.Valid()) return base::PathError("open", "/dev/null", errno);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0)
    return base::Errorf("open: pipe: %s", std::strerror(errno));
  base::UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);
  const int null = null_fd.Get(), report = status_write.Get();

  pid_t mid = ::fork();
  if (mid < 0) return base::Errorf("open: fork: %s", std::strerror(errno));
  if (mid == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) Report(report, 0, errno);
    if (child > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
    for (int fd = 0; fd < 3; fd++) {
      if (::dup2(null, fd) < 0) Report(report, 1, errno);
    }
    // Nothing of the opener's leaks into the console; the status pipe
    // closes with the exec, which tells the opener it succeeded.
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    ::execve(exe.c_str(), argv.data(), environ);
    Report(report, 1, errno);
  }
  status_write = base::UniqueFd();
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(status_read.Get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    if (f.step == 0) return base::Errorf("open: fork: %s", std::strerror(f.err));
    return base::PathError("open: exec", exe, f.err);
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Errorf("open: cannot start %s", exe);
  return base::Ok();
}

}  // namespace quarrix::platform::launch
