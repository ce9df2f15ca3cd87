/*
 * Checks endpoint URLs, makes random tokens and digests, and replaces private files on disk. ID
 * cuts its digits from a new RandomToken, and TokenHash gives the same 64-digit form as a token.
 * SecretWrite checks first the folder and then the target, so a refused path gets no temporary
 * file.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::opsaccount {

bool ValidEndpoint(std::string_view text, std::string_view scheme) {
  if (text.size() > 512) return false;
  // The parser drops a fragment and keeps an empty query silently.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  auto url = transport::httpproxy::ParseURL(text);
  if (!url) return false;
  return url->scheme == scheme && !url->hostname.empty() && !url->has_user;
}

std::string RandomToken() {
  auto hex = base::RandomHex(32);
  if (!hex) {
    std::fprintf(stderr, "random source failed: %s\n", hex.error().Message().c_str());
    std::abort();
  }
  return std::move(*hex);
}

std::string ID() { return RandomToken().substr(0, 32); }

std::string TokenHash(std::string_view text) {
  const auto digest = tls::cryptoutil::Sha256(base::AsBytes(text));
  return base::HexEncode(base::ByteView(digest.data(), digest.size()));
}

base::Status SecretWrite(std::string_view path, base::ByteView data) {
  const std::string dir = base::DirName(path);
  TRY(base::MkdirAllPrivate(dir));
  struct stat st {};
  // lstat does not follow links, so a link to a private folder fails S_ISDIR. Mask 077 catches
  // group and other bits: 0755 & 077 is 055, refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error("unsafe private directory");
  }
  const std::string target(path);
  // A link at path counts as not regular. ENOENT is the one failure that lets a first write go on.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Error("private file must be regular");
  } else if (errno != ENOENT) {
    return base::Errorf("%s: %w", target, base::ErrnoError(errno));
  }
  // The temporary file is removed when it goes uncommitted.
  base::TempFile tmp = TRY(base::TempFile::Create(dir, ".transaction-"));
  // Later steps are skipped after a failure, but Close still runs, and the earlier error is
  // returned first.
  base::Status first = tmp.Chmod(0600);
  if (first) first = tmp.Write(data);
  if (first) first = tmp.Sync();
  base::Status closed = tmp.Close();
  TRY(first);
  TRY(closed);
  return tmp.RenameTo(target);
}

}  // namespace quarrix::opsaccount
