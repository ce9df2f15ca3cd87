// The job directory's file primitives: the atomic JSON writer, digests and
// process liveness.
#include "internal/desktopupdate/jobdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktopupdate {

namespace {

// Slack for comparing a process's start with its id file's time: both come
// from the wall clock, read at a scheduler tick's resolution.
constexpr auto kPIDStartSlack = std::chrono::seconds(2);
constexpr size_t kPIDFileLimit = 64;

}  // namespace

base::Status writeJSONText(const std::string& path, std::string_view text) {
  const std::string dir = base::DirName(path);
  // A fresh name per write; the object removes it on every way out unless
  // the rename took it.
  auto tmp = TRY(base::TempFile::Create(dir, base::BaseName(path) + ".", ".tmp"));
  TRY(tmp.Write(base::AsBytes(text)));
  TRY(tmp.Sync());
  TRY(tmp.Close());
  TRY(tmp.RenameTo(path));
  return syncDir(dir);
}

base::Result<std::string> Digest(const std::string& path) {
  auto d = TRY(tls::cryptoutil::HashFile(path, /*follow_symlink=*/true));
  return base::HexEncode(d);
}

base::Status sameDigest(const std::string& path, std::string_view expected) {
  TRY(regularPath(path));
  const std::string got = TRY(Digest(path));
  if (got != expected) return base::Error("installed application changed; refusing replacement");
  return base::Ok();
}

bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool pidFileProcessAlive(const std::string& pid_file,
                         const platform::procinfo::StartTimeReader& starts) {
  auto f = base::OpenForRead(pid_file, /*follow_symlink=*/false);
  if (!f || !f->regular) return false;
  auto data = base::ReadOpened(*f, kPIDFileLimit);
  if (!data) return false;
  std::string_view text =
      base::TrimSpace(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1 ||
      pid > std::numeric_limits<pid_t>::max()) {
    return false;
  }
  if (!processAlive(static_cast<pid_t>(pid))) return false;
  struct stat st {};
  if (::fstat(f->fd.Get(), &st) != 0) return true;  // alive, and nothing to say otherwise
  using namespace std::chrono;
  const auto written = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return processAliveSince(static_cast<pid_t>(pid), written, starts);
}

bool processAliveSince(pid_t pid, std::chrono::system_clock::time_point written,
                       const platform::procinfo::StartTimeReader& starts) {
  if (pid <= 1 || !processAlive(pid)) return false;
  auto started = starts(pid);
  // A process that has just ended reads as gone; one whose start cannot be
  // read still counts, as before this check.
  if (!started) return processAlive(pid);
  return *started <= written + kPIDStartSlack;
}

base::Status writeMarker(const std::string& path, std::string_view text) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::PathError("open", path, errno);
  return base::WriteFd(fd.Get(), base::AsBytes(text));
}

base::Result<std::string> readJobFile(const std::string& path, size_t limit) {
  auto data = TRY(base::ReadFileLimited(
      path, base::ReadOptions{.limit = limit, .allow_symlink = false, .require_private = false}));
  return std::string(data.begin(), data.end());
}

}  // namespace quarrix::desktopupdate
