/*
 * Asks the dynamic loader for the program's path and the kernel's process table for a start time,
 * turning failures into error results.
 */
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::platform::procinfo {

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // Passes the buffer's capacity in; a nonzero result means the path did not fit.
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return base::Error("executable path is too long");
  char real[PATH_MAX];
  // The loader's path may contain symlinks or relative parts. Resolving it also fails when the
  // file no longer exists.
  if (::realpath(buf, real) == nullptr) return base::PathError("realpath", buf, errno);
  return std::string(real);
}

base::Result<std::chrono::system_clock::time_point> StartTime(pid_t pid) {
  proc_bsdinfo info{};
  int n = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE);
  // The call returns the number of bytes filled in, so anything but the full size is a failure;
  // ESRCH stands in when errno was left at zero.
  if (n != PROC_PIDTBSDINFO_SIZE) return base::ErrnoError(errno != 0 ? errno : ESRCH);
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(info.pbi_start_tvsec) + microseconds(info.pbi_start_tvusec)));
}

}  // namespace quarrix::platform::procinfo
