/*
 * Unpacks a zip kit in two passes over the same path: the first only counts members, the second
 * checks each header and then writes. For each member the name, type and declared size are checked
 * before anything is created for it, then openDirs walks to its parent and writeFile copies the
 * data. Every file and directory is created relative to an open directory descriptor, so the walk
 * does not depend on resolving a full path again. The first error ends the run and is returned.
 */
#include "internal/desktopupdate/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/files.h"

namespace quarrix::desktopupdate {
namespace {

struct ArchiveCloser {
  // Frees the handle on every return path; unique_ptr does not call it for a null pointer.
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// The library keeps its message in the handle, so this must run while the handle is still open.
// The message can be null, hence the fallback text.
base::Error archiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Errorf("%s: %s", what, msg ? msg : "unknown archive error");
}

// Reads errno, so call it directly after the failing system call, before another call can change
// it.
base::Error errnoError(std::string_view what, std::string_view name) {
  return base::Wrap(base::ErrnoError(errno), base::Sprintf("%s %s", what, name));
}

// Zip only, read through its central directory so every member's sizes are
// known before its data.
base::Result<Archive> openKit(const std::string& path) {
  Archive a(archive_read_new());
  if (!a) return base::Error("update archive: out of memory");
  // No other format is enabled, so a tar file or plain text fails when opened or at its first
  // header.
  if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK)
    return archiveError(a.get(), "update archive");
  if (archive_read_open_filename(a.get(), path.c_str(), 128 * 1024) != ARCHIVE_OK)
    return archiveError(a.get(), "open update archive");
  return a;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty name gives one empty piece. The
// result therefore has at least one element, which Extract relies on for parts.back() and
// parts.size() - 1. The views point into name, which must outlive them.
std::vector<std::string_view> splitName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Expects a directory's trailing slash to be gone already: "Sorvenet.app/" would split into
// "Sorvenet.app" and an empty part, and be refused.
bool safeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos)
    return false;
  for (std::string_view part : splitName(name)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // The slash in the prefix matters: without it "Sorvenet.appx" would pass.
  return name == "quarrix" || name == "Sorvenet.app" || name.starts_with("Sorvenet.app/");
}

// Opens (making when missing) each directory of parts below root, never
// following a link, so no name can lead outside root.
base::Result<base::UniqueFd> openDirs(int root, const std::vector<std::string_view>& parts,
                                      size_t count) {
  // Works on a duplicate, because dir is replaced at each level and the caller's root must stay
  // open for the next member.
  base::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.Get() < 0) return errnoError("open", "update destination");
  for (size_t i = 0; i < count; i++) {
    const std::string part(parts[i]);
    // EEXIST is accepted because members share parents. It does not say what exists there; the
    // openat below settles that, since O_DIRECTORY refuses a file and O_NOFOLLOW a link.
    if (::mkdirat(dir.Get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return errnoError("make update directory", part);
    base::UniqueFd next(
        ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) return errnoError("open update directory", part);
    dir = std::move(next);
  }
  return dir;
}

// Copies the current member's data into a new file, holding it to exactly declared bytes. O_EXCL
// makes an existing file an error instead of overwriting it. The mask drops set-user-ID and the
// write bits of group and others, so 04777 becomes 0755 before the umask applies.
base::Status writeFile(archive* a, int dir, const std::string& leaf, const std::string& name,
                       mode_t perm, int64_t declared) {
  base::UniqueFd out(::openat(dir, leaf.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0755));
  if (out.Get() < 0) return errnoError("create update member", name);
  // Holds the first error, so that later steps, the close included, do not replace it.
  base::Status copied = base::Ok();
  std::vector<char> buf(128 * 1024);
  int64_t total = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    // The zip reader's own checks also surface here: a wrong CRC or size comes back as a negative
    // count.
    if (n < 0) {
      copied = archiveError(a, base::Sprintf("read update member %s", name));
      break;
    }
    if (n == 0) break;
    total += n;
    // The declared sizes are what the expanded total was bounded by.
    if (total > declared) {
      copied = base::Errorf("update member %s exceeds its declared size", name);
      break;
    }
    // write may take fewer bytes than asked, so off advances by what was taken. With n = 100 and a
    // first write of 60, the next one starts at 60 and asks for 40.
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      const ssize_t w = ::write(out.Get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copied = errnoError("write update member", name);
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!copied) break;
  }
  if (copied && total != declared)
    copied = base::Errorf("update member %s is shorter than declared", name);
  // Released so that the result of close can be checked, as some write errors are reported only
  // there.
  const int fd = out.Release();
  if (::close(fd) != 0 && copied) copied = errnoError("close update member", name);
  return copied;
}

}  // namespace

// The destination must already exist. Both passes read headers in order, and the second needs a
// fresh handle because the first has reached the end.
base::Status Extract(const std::string& archivePath, const std::string& dest) {
  // Count first, so an oversized kit writes nothing.
  {
    auto a = openKit(archivePath);
    if (!a) return a.error();
    int64_t members = 0;
    archive_entry* e = nullptr;
    while (true) {
      const int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return archiveError(a->get(), "read update archive");
      // Counts directories too. Exactly 10000 members pass; the 10001st is refused.
      if (++members > kMaxKitMembers) return base::Error("too many update members");
    }
  }

  auto a = openKit(archivePath);
  if (!a) return a.error();
  base::UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return errnoError("open update destination", dest);

  std::set<std::string> seen;
  int64_t expanded = 0;
  archive_entry* e = nullptr;
  while (true) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return archiveError(a->get(), "read update archive");

    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    // Makes "Sorvenet.app/" and "Sorvenet.app" the same name for the duplicate check. Only one
    // slash goes, so "Sorvenet.app//" still ends in an empty part and is refused.
    if (name.ends_with('/')) name.pop_back();
    if (!safeName(name) || !seen.insert(name).second) return base::Error("unsafe update member");

    const mode_t type = archive_entry_filetype(e);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr)
      return base::Error("special update member");

    // A member whose size is not declared cannot be bounded before it is written.
    const int64_t declared = archive_entry_size(e);
    if (!archive_entry_size_is_set(e) || declared < 0) return base::Error("unsafe update member");
    expanded += declared;
    // Checked on declared sizes before this member's data is written; writeFile then holds the
    // data to that size, so the sum also bounds the bytes written. A sum of exactly 536870912
    // passes.
    if (expanded > kMaxKitExpanded) return base::Error("expanded update too large");

    const auto parts = splitName(name);
    if (type == AE_IFDIR) {
      auto dir = openDirs(root.Get(), parts, parts.size());
      if (!dir) return dir.error();
      continue;
    }
    // Leaves out the last part, the file's own name. Parents are made here even when the kit has
    // no entries for them, so "Sorvenet.app/Contents/x" may come first.
    auto dir = openDirs(root.Get(), parts, parts.size() - 1);
    if (!dir) return dir.error();
    if (auto s = writeFile(a->get(), dir->Get(), std::string(parts.back()), name,
                           archive_entry_perm(e), declared);
        !s)
      return s;
  }
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
