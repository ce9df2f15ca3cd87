// Ending the SSH master connections that managed names leave behind.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"

namespace quarrix::ownerssh {

namespace {

constexpr const char* kSystemSSH = "/usr/bin/ssh";

// HOME wins when it is set and not empty; otherwise the password database entry of the real user
// is used. An empty result means that neither gave a directory, and StopManagedMasters then does
// nothing.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

}  // namespace

// The exit request travels over the control socket, so the host name at the end is there only
// because ssh demands a destination. A failure to start ssh is dropped, as is its exit status.
void StopMasterAt(const base::Context& ctx, const std::string& socket) {
  auto proc = base::Process::Start(
      ctx, base::Command{
               .Path = kSystemSSH,
               .Args = {"-F", "/dev/null", "-S", socket, "-O", "exit", "-o", "ProxyCommand=none",
                        "-o", "ProxyJump=none", "removed." + PseudoDomain()}});
  // A master that does not answer is the context's to bound: the run is
  // killed when it ends.
  if (proc) base::IgnoreError(proc->Wait());
}

void StopManagedMastersIn(const base::Context& ctx, const std::string& home) {
  const std::string dir = base::JoinPath(home, ".ssh/quarrix/cm");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorting makes the order independent of the file system. That matters when ctx ends midway,
  // since one ctx bounds the whole sweep and a master that hangs uses up the time of those after
  // it.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ctx.Done()) return;
    if (!LowerHex32(name)) continue;
    const std::string path = base::JoinPath(dir, name);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a socket is skipped. The mask rejects
    // group and other bits: mode 0600 gives 0 and passes, 0660 gives 060 and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
      continue;
    }
    StopMasterAt(ctx, path);
  }
}

void StopManagedMasters(const base::Context& ctx) {
  const std::string home = HomeDir();
  if (home.empty()) return;
  StopManagedMastersIn(ctx, home);
}

}  // namespace quarrix::ownerssh
