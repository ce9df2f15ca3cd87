// Checks of the entries a device reports.
#include "internal/filetransfer/filetransfer.h"
#include "internal/filetransfer/steps.h"

namespace quarrix::filetransfer {

base::Status validateEntry(const Entry& e) {
  const std::string& n = e.Name;
  // The explicit length 4 keeps the NUL in the set; a plain literal would end there and search for
  // the slash alone.
  if (n.empty() || n.size() > kMaxEntryName || n == "." || n == ".." ||
      n.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos || e.Size < 0 ||
      e.ModifiedUnixNano < 0 || (e.Mode & ~07777u) != 0 ||
      (!e.Hash.empty() && e.Hash.size() != kHashSize)) {
    return base::Error("invalid remote file entry");
  }
  if (e.Kind != "file" && e.Kind != "directory" && e.Kind != "symlink" && e.Kind != "other") {
    return base::Error("invalid remote file entry kind");
  }
  if (e.Kind != "file" && !e.Hash.empty()) return base::Error("non-file entry includes a hash");
  return base::Ok();
}

base::Result<std::vector<Entry>> directoryEntries(Result res) {
  // Counted first, so an oversized listing costs no per-entry work.
  if (res.Entries.size() > kMaxEntries) return base::Error("directory listing exceeds entry limit");
  // One bad entry fails the whole listing; no partial list is returned.
  for (const Entry& e : res.Entries) TRY(validateEntry(e));
  // res is this function's own copy, so its entries can be moved out.
  return std::move(res.Entries);
}

}  // namespace quarrix::filetransfer
