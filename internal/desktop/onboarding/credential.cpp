#include "internal/desktop/onboarding/credential.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/files.h"

namespace quarrix::desktop {

const char* const kCredentialExists = "安装编号与已有凭据冲突，已保留原凭据，未覆盖现有连接";

namespace {

// Moves from to to without ever replacing an entry at to.
base::Status renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) {
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
#endif
    if (errno == EEXIST) return base::Error(kCredentialExists);
    return base::PathError("rename " + from + " to", to, errno);
  }
  return base::Ok();
}

// The folders of dir's path that do not exist yet, outermost first.
std::vector<std::string> missingFolders(const std::string& dir) {
  std::vector<std::string> missing;
  std::string d = dir;
  struct stat st;
  while (!d.empty() && d != "/" && d != "." && ::lstat(d.c_str(), &st) != 0 && errno == ENOENT) {
    missing.insert(missing.begin(), d);
    d = base::DirName(d);
  }
  return missing;
}

}  // namespace

base::Status writeNewHostedCredential(std::string_view path, base::ByteView data, bool sync_dir) {
  const std::string target(path);
  const std::string dir = base::DirName(target);
  const std::vector<std::string> made = missingFolders(dir);
  TRY(base::MkdirAllPrivate(dir));
  for (const std::string& folder : made) TRY(base::SyncDir(base::DirName(folder)));
  base::TempFile temp = TRY(base::TempFile::Create(dir, ".new-", ".tmp"));
  TRY(temp.Write(data));
  TRY(temp.Sync());
  TRY(temp.Close());
  // A link never replaces a name; where links are refused a rename that
  // refuses an existing name does the same. The temporary name goes with
  // temp either way.
  if (::link(temp.Path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return base::Error(kCredentialExists);
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
      return base::PathError("link " + temp.Path() + " to", target, err);
    }
    TRY(renameNoReplace(temp.Path(), target));
  }
  if (!sync_dir) return base::Ok();
  return base::SyncDir(dir);
}

}  // namespace quarrix::desktop
