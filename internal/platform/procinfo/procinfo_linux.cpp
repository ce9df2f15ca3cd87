#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "internal/base/files.h"
#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::platform::procinfo {

base::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::PathError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) == sizeof buf) return base::Error("executable path is too long");
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a file removed since it started; no path leads to it.
  if (path.empty() || path[0] != '/' || path.ends_with(" (deleted)")) {
    return base::Error("executable file is gone: " + path);
  }
  return path;
}

base::Result<std::chrono::system_clock::time_point> StartTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto data = TRY(base::ReadFileLimited(
      path, {.limit = 4096, .allow_symlink = false, .require_private = false}));
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  // The command name may hold anything, blanks and parentheses included: the
  // fields go on after its last ')', each after one blank: the state is the
  // 3rd field, the start time the 22nd.
  size_t at = s.rfind(')');
  if (at == std::string_view::npos) return base::Error(path + ": unreadable");
  s.remove_prefix(at + 1);
  for (int field = 3; field < 22; field++) {
    size_t sp = s.find(' ', 1);
    if (sp == std::string_view::npos) return base::Error(path + ": unreadable");
    s.remove_prefix(sp);
  }
  s.remove_prefix(1);
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ticks);
  if (ec != std::errc() || end == s.data()) return base::Error(path + ": unreadable");
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return base::Error("clock tick unknown");

  // The start is counted from boot; the distance back from now on the boot
  // clock, taken from the wall clock now, gives its wall-clock time.
  timespec boot{}, real{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) {
    return base::ErrnoError(errno);
  }
  using namespace std::chrono;
  const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
  const auto started = nanoseconds(static_cast<int64_t>(ticks) * (1000000000 / hz));
  const auto now = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(real.tv_sec) + nanoseconds(real.tv_nsec)));
  return now - duration_cast<system_clock::duration>(since_boot - started);
}

}  // namespace quarrix::platform::procinfo
