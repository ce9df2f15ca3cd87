#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::cryptoutil {

namespace {

constexpr size_t kHashChunk = 1 << 16;

// path only names the file in errors; empty when the caller has none.
base::Result<Digest256> hashRange(int fd, int64_t limit, std::string_view path) {
  Sha256Hasher h;
  base::Bytes buf(kHashChunk);
  int64_t pos = 0;
  while (limit < 0 || pos < limit) {
    const size_t want =
        limit < 0 ? kHashChunk : static_cast<size_t>(std::min<int64_t>(limit - pos, kHashChunk));
    const ssize_t n = ::pread(fd, buf.data(), want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (path.empty()) return base::Errorf("read: %w", base::ErrnoError(errno));
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    h.Update(base::ByteView(buf).first(static_cast<size_t>(n)));
    pos += n;
  }
  return h.Final();
}

}  // namespace

base::Result<Digest256> HashFd(int fd, int64_t limit) { return hashRange(fd, limit, ""); }

base::Result<Digest256> HashFile(std::string_view path, bool follow_symlink) {
  const base::OpenedFile f = TRY(base::OpenForRead(path, follow_symlink));
  if (!f.regular) {
    return base::Error(base::Sprintf("%s is not a regular file", f.path)).Tagged(base::ErrNotRegular);
  }
  return hashRange(f.fd.Get(), -1, f.path);
}

}  // namespace quarrix::tls::cryptoutil
