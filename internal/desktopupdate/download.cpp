#include "internal/desktopupdate/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/sys/sys.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktopupdate {

base::Status Download(const base::Context& ctx, const std::string& job,
                      const ProgressFunc& progress, const Channel& channel,
                      const HTTPClient& client) {
  TRY(AllowedURL(channel.KitURL));
  std::unique_ptr<Response> resp = TRY(Get(ctx, client, channel.KitURL));
  if (resp->Status() != 200) return base::Errorf("update download HTTP %d", resp->Status());
  if (auto length = resp->ContentLength(); length && *length > 0 && *length != channel.KitSize) {
    return base::Error("update length mismatch");
  }

  const std::string part = base::JoinPath(job, kKitPartFile);
  base::UniqueFd fd(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::PathError("open", part, errno);

  std::optional<base::Error> failure;
  tls::cryptoutil::Sha256Hasher hash;
  // Reads land in buf until it is full; each full buffer is hashed and
  // written in one go, and starts going to disk at once, so the final fsync
  // waits only for the tail. Progress is told after every read.
  std::vector<uint8_t> buf(kDownloadChunk);
  size_t held = 0;
  int64_t total = 0, stored = 0;
  const auto store = [&]() -> base::Status {
    if (held == 0) return base::Ok();
    const base::ByteView chunk(buf.data(), held);
    TRY(base::WriteFd(fd.Get(), chunk));
    hash.Update(chunk);
    (void)base::sys::StartWriteback(fd.Get(), stored, static_cast<int64_t>(held));
    stored += static_cast<int64_t>(held);
    held = 0;
    return base::Ok();
  };
  for (;;) {
    auto n = resp->Read(base::MutableByteView(buf.data() + held, buf.size() - held));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // The read that goes past the signed size is never stored.
    if (total > channel.KitSize) {
      failure = base::Error("update exceeds signed size");
      break;
    }
    held += *n;
    if (held == buf.size()) {
      if (base::Status s = store(); !s) {
        failure = s.error();
        break;
      }
    }
    if (progress) progress(total, channel.KitSize);
  }
  if (!failure) {
    if (base::Status s = store(); !s) failure = s.error();
  }
  if (::fsync(fd.Get()) != 0 && !failure) failure = base::PathError("sync", part, errno);
  if (::close(fd.Release()) != 0 && !failure) failure = base::PathError("close", part, errno);
  if (failure) return *failure;

  if (total != channel.KitSize || base::HexEncode(hash.Final()) != channel.KitSHA256) {
    return base::Error("update artifact authentication failed");
  }
  const std::string kit = base::JoinPath(job, kKitFile);
  if (::rename(part.c_str(), kit.c_str()) != 0) return base::PathError("rename", part, errno);
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
