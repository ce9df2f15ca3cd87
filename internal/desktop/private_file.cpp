/*
 * Reads a small private file in three steps: examine the path, open it, and confirm that both
 * refer to the same file before reading. The size limit is applied to the examined size and again
 * to the read.
 */
#include "internal/desktop/private_file.h"

#include <sys/stat.h>

#include <string>

#include "internal/base/files.h"

namespace quarrix::desktop {

base::Result<base::Bytes> readPrivateInvitationFile(std::string_view path, size_t limit) {
  const std::string p(path);
  struct stat looked {};
  if (::lstat(p.c_str(), &looked) != 0) {
    return base::Error("installation invitation is unavailable; generate a new command");
  }
  // The mask 077 covers the group and other bits: mode 0600 passes and 0640 is refused. lstat
  // reports a link as itself, so links fail the regular-file test.
  if (!S_ISREG(looked.st_mode) || (looked.st_mode & 077) != 0 ||
      static_cast<uint64_t>(looked.st_size) > limit) {
    return base::Error("unsafe installation invitation file");
  }
  // Opened without following a link and without waiting on a FIFO put in
  // its place; the descriptor must still be the file looked at.
  base::Result<base::OpenedFile> opened = base::OpenForRead(path, /*follow_symlink=*/false);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrSymlink)) {
      return base::Error("installation invitation file changed");
    }
    return opened.error();
  }
  struct stat opened_stat {};
  // Device and inode together identify a file, so a replacement made between lstat and the open is
  // noticed here.
  if (::fstat(opened->fd.Get(), &opened_stat) != 0 || opened_stat.st_dev != looked.st_dev ||
      opened_stat.st_ino != looked.st_ino) {
    return base::Error("installation invitation file changed");
  }
  // The file can grow after its size was examined, so the limit is passed on to the read as well.
  base::Result<base::SecretBytes> data = base::ReadOpened(*opened, limit);
  if (!data) {
    if (base::Is(data.error(), base::ErrTooLarge)) {
      return base::Error("installation invitation file exceeds limit");
    }
    return data.error();
  }
  return base::Bytes(data->begin(), data->end());
}

}  // namespace quarrix::desktop
