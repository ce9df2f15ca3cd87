// The package's private files, codes and times.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "internal/aiauth/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {

namespace {

// Private means no permission bit at all for group or others: 0600 and 0700 pass, 0640 does not.
bool Private(const struct stat& st) { return (st.st_mode & 077) == 0; }

}  // namespace

base::Status privateDir(std::string_view dir) {
  TRY(base::MkdirAllPrivate(dir));
  const std::string d(dir);
  struct stat st {};
  // The check follows the creation because the directory may have existed already with wider
  // permissions. lstat also refuses a symlink that leads to a directory.
  if (::lstat(d.c_str(), &st) != 0) return base::PathError("lstat", d, errno);
  if (!S_ISDIR(st.st_mode) || !Private(st)) {
    return base::Error("AI authorization directory is not private");
  }
  return base::Ok();
}

// A missing file comes back as the lstat error, which NewManager recognises as an empty store.
// Wrong type, mode or size share one message.
base::Result<base::Bytes> readPrivate(std::string_view path, size_t limit) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::PathError("lstat", p, errno);
  const base::Error unsafe("AI authorization file has unsafe type, permissions or size");
  if (!S_ISREG(st.st_mode) || !Private(st) || static_cast<uint64_t>(st.st_size) > limit) {
    return unsafe;
  }
  // The checks run again on the opened descriptor, so a file swapped in
  // after the inspection is refused as well.
  auto data = base::ReadFileLimited(p, {.limit = limit});
  // Refusals by the second check get the same message as the first inspection; other read errors
  // are returned unchanged.
  if (!data) {
    const base::Error& e = data.error();
    if (base::Is(e, base::ErrSymlink) || base::Is(e, base::ErrNotPrivate) ||
        base::Is(e, base::ErrNotRegular) || base::Is(e, base::ErrTooLarge)) {
      return unsafe;
    }
  }
  return data;
}

base::Status writePrivateBytes(std::string_view path, std::string_view data) {
  TRY(privateDir(base::DirName(path)));
  const std::string p(path);
  struct stat st {};
  // A destination that does not exist yet is fine, so ENOENT passes. An existing one must already
  // be a private regular file; a directory or symlink in its place is refused before anything is
  // written.
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !Private(st)) {
      return base::Error("unsafe AI authorization destination");
    }
  } else if (errno != ENOENT) {
    return base::PathError("lstat", p, errno);
  }
  return base::WriteFileAtomic(p, base::AsBytes(data), {.temp_prefix = ".ai-auth-"});
}

// The length counts random bytes, not characters. Unpadded Base64 turns 16 bytes into 22
// characters and 32 bytes into 43.
base::Result<std::string> randomCode(size_t n) {
  base::Bytes b = TRY(base::RandomBytes(n));
  return base::Base64RawURLEncode(b);
}

// The result is 64 hex digits, the length CheckStored demands of a stored hash.
std::string hashCode(std::string_view code) {
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(code)));
}

bool digestsEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first. Its
  // running time does not depend on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Devices are unique by Instance alone; two may share a Subject. Name may be empty, and Binding
// must be present but has no length limit here. The set holds views into the caller's devices,
// which outlive it.
base::Status validateDevices(const std::vector<Device>& devices) {
  if (devices.empty() || devices.size() > 256) return base::Error("select 1–256 devices");
  std::set<std::string_view> seen;
  for (const Device& d : devices) {
    if (d.Instance.empty() || d.Subject.empty() || d.Binding.empty() || d.Instance.size() > 256 ||
        d.Subject.size() > 256 || d.Name.size() > 256 || !seen.insert(d.Instance).second) {
      return base::Error("duplicate or invalid exact device identity");
    }
  }
  return base::Ok();
}

std::string utcText(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// Shifts the instant by the zone offset, formats it as if it were UTC, then swaps the "Z" for the
// offset. With an offset of 28800 seconds, 12:00:00Z becomes 20:00:00+08:00. If the local zone
// cannot be read, the offset stays 0 and the text stays in UTC.
std::string localText(base::WallTime t, bool nanos) {
  const time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm local {};
  long offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  std::string text = nanos ? base::FormatRFC3339Nano(t + std::chrono::seconds(offset))
                           : base::FormatRFC3339(t + std::chrono::seconds(offset));
  if (offset == 0) return text;
  text.pop_back();  // the "Z"
  // Zone offsets stay within a day.
  const int m = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', m / 60, m % 60);
  text += zone;
  return text;
}

base::Result<base::WallTime> parseTime(std::string_view text) { return base::ParseRFC3339(text); }

}  // namespace quarrix::aiauth
