/*
 * Checks a signed feed document and turns it into a Channel. The envelope is parsed and its two
 * Base64 parts decoded under size limits, then written with the signature and the key to a
 * temporary directory for release::Verify. Only after that succeeds is the payload read as an
 * announcement, compared with the verified manifest and checked for sizes, digests and URLs.
 * AllowedURL also stands alone, and the download code applies it again to the kit's URL.
 */
#include "internal/desktopupdate/feed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/desktopupdate/internal.h"
#include "internal/desktopupdate/sequence.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktopupdate {
namespace {

constexpr std::string_view kVerifyDirPrefix = "sorvenet-update-verify-";

// O_EXCL and O_NOFOLLOW make an existing file or link at path an error. The descriptor is released
// before close so that a failing close is reported and the file is not closed twice.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::PathError("open", path, errno);
  TRY(base::WriteFd(fd.Get(), base::AsBytes(data)));
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

// A fresh private directory in the system's temporary folder.
base::Result<std::string> makeVerifyDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps pattern non-empty for the back() call below.
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += std::string(kVerifyDirPrefix) + "XXXXXX";
  // Replaces the six X characters in place, so pattern then holds the real path, and creates the
  // directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return base::PathError("mkdtemp", pattern, errno);
  return pattern;
}

// 32 bytes is the length of a SHA-256, or 64 hexadecimal digits. Only the form is checked, not
// what the digest belongs to.
bool hexDigest(std::string_view s) {
  auto b = base::HexDecode(s);
  return b && b->size() == 32;
}

// Every '%' starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: "%41" passes, while "%4" fails because 0 + 2 is not below its
    // size of 2.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    // Skips the two digits, so in "%2541" the escape is "%25" and "41" is plain text.
    i += 2;
  }
  return true;
}

}  // namespace

// The form of the URL is checked before its host, so a plain http URL to an allowed host gets the
// HTTPS error.
base::Status AllowedURL(std::string_view url) {
  const base::Error not_https("update URL must use verified HTTPS");
  auto u = transport::httpproxy::ParseURL(url);
  // A '?' or '#' at all, even with nothing after it, is refused.
  if (!u || u->scheme != "https" || u->has_user ||
      url.find_first_of("?#") != std::string_view::npos || !validEscapes(u->path) ||
      (!u->port.empty() && u->port != "443")) {
    return not_https;
  }
  // An exact match on the whole host name: a subdomain of an allowed host is refused.
  if (std::find(kAllowedHosts.begin(), kAllowedHosts.end(), u->hostname) == kAllowedHosts.end()) {
    return base::Error("update host is not allowed");
  }
  return base::Ok();
}

// The key is a parameter; VerifyChannel passes the built-in one. Each step returns its own error,
// and no Channel leaves before all checks pass.
base::Result<Channel> verifyChannel(std::string_view document, uint64_t min_sequence,
                                    std::string_view public_key_pem) {
  if (document.size() > kFeedLimit) return base::Error("update metadata too large");
  Envelope env;
  TRY(strictJSON(document, env));
  auto payload = base::Base64Decode(env.Payload);
  // The limit applies to the decoded bytes, which are what is written and parsed later.
  if (!payload || payload->size() > kFeedPartLimit) return base::Error("invalid update payload");
  auto manifest = base::Base64Decode(env.Manifest);
  if (!manifest || manifest->size() > kFeedPartLimit) return base::Error("invalid update manifest");

  // Verify reads files, so the four parts go into a private directory that
  // is gone again on every way out.
  const std::string dir = TRY(makeVerifyDir());
  // Set up directly after the directory exists, so a failure in any write below still removes it.
  // Unlinking a file not yet written fails without effect; rmdir comes last because it needs an
  // empty directory.
  base::ScopeExit cleanup([&dir] {
    for (const char* name : {"payload", "manifest", "signature", "root"}) {
      ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
  });
  TRY(writeNewFile(dir + "/payload", base::AsString(*payload)));
  TRY(writeNewFile(dir + "/manifest", base::AsString(*manifest)));
  TRY(writeNewFile(dir + "/signature", env.Signature));
  TRY(writeNewFile(dir + "/root", public_key_pem));
  release::Manifest m =
      TRY(release::Verify({.ArtifactPath = dir + "/payload",
                           .ManifestPath = dir + "/manifest",
                           .SignaturePath = dir + "/signature",
                           .PublicKeyPath = dir + "/root",
                           .Component = std::string(kChannelComponent),
                           .GOOS = std::string(kChannelGOOS),
                           .GOARCH = std::string(kChannelGOARCH),
                           .MinSequence = std::max(min_sequence, kMinimumSequence)}));

  Channel ch;
  TRY(strictJSON(base::AsString(*payload), ch));
  // The payload repeats the version and sequence of the manifest, and both must agree. KitSize may
  // be 1 to 268435456 bytes.
  if (ch.Schema != kChannelSchema || ch.Version != m.Version || ch.Sequence != m.Sequence ||
      ch.KitSize < 1 || ch.KitSize > kMaxKitSize) {
    return base::Error("invalid update target");
  }
  for (const std::string* digest : {&ch.KitSHA256, &ch.AppSHA256, &ch.CLISHA256}) {
    // The kit's digest is compared with the actual file by Download; here a malformed one is
    // refused before any download starts.
    if (!hexDigest(*digest)) return base::Error("invalid update digest");
  }
  TRY(AllowedURL(ch.KitURL));
  TRY(AllowedURL(ch.NotesURL));
  return ch;
}

base::Result<Channel> VerifyChannel(std::string_view document, uint64_t min_sequence) {
  return verifyChannel(document, min_sequence, embeddedReleasePublicKey());
}

// Hashes the key file's text as stored, not the decoded key, so even a changed line ending gives
// another value.
std::string EndpointReleaseRootSHA256() {
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(embeddedReleasePublicKey())));
}

}  // namespace quarrix::desktopupdate
