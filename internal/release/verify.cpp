/*
 * Accepts a release when a signed manifest and the artifact on disk agree. Verify is the entry: it
 * reads and validates the manifest, matches it against the caller's target and minimum sequence,
 * checks the Ed25519 signature over the same manifest text, then hashes the artifact and compares
 * size and digest. The first failure ends the run with an error. Reads are bounded: readLimited
 * holds the small files in memory, while HashArtifact streams the artifact.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/release/internal.h"
#include "internal/release/keys.h"
#include "internal/release/release.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::release {

constinit const base::Error ErrFileTooLarge{base::Sentinel{}, "file exceeds size limit"};

namespace {

namespace cu = tls::cryptoutil;

base::Result<cu::PKey> readPublicKey(std::string_view path) {
  base::Bytes pem = TRY(readLimited(path, kPublicKeyLimit));
  return ParsePublicKeyPEM(pem);
}

base::Result<base::Bytes> readSignature(std::string_view path) {
  auto text = readLimited(path, kSignatureLimit);
  if (!text) return base::Errorf("read release signature: %w", text.error());
  // Raw decoding refuses "=", so a padded signature is refused too.
  auto sig = base::Base64RawDecode(base::TrimSpace(base::AsString(*text)));
  if (!sig || sig->size() != cu::kEd25519SignatureSize) {
    return base::Error("release signature encoding is invalid");
  }
  return std::move(*sig);
}

}  // namespace

base::Result<base::Bytes> readLimited(std::string_view path, size_t limit) {
  // Opened without blocking, so a FIFO in the file's place cannot hold the
  // caller; the type is that of the opened descriptor.
  base::OpenedFile f = TRY(base::OpenForRead(path, true));
  if (!f.regular) return base::Errorf("%s is not a regular file", path).Tagged(base::ErrNotRegular);
  base::Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    // Exactly limit bytes pass and one more is refused. The check follows each append, so out
    // holds at most one 4096-byte chunk beyond the limit.
    if (out.size() > limit) return ErrFileTooLarge;
  }
  return out;
}

base::Result<ArtifactDigest> HashArtifact(std::string_view path) {
  auto opened = base::OpenForRead(path, true);
  if (!opened) return base::Errorf("open release artifact: %w", opened.error());
  const base::OpenedFile& f = *opened;
  if (!f.regular || f.size > static_cast<uint64_t>(kMaxArtifactSize)) {
    return base::Error("release artifact must be a bounded regular file");
  }
  cu::Sha256Hasher h;
  base::Bytes buf(1 << 16);
  uint64_t got = 0;
  // One byte past the bound is enough to see a file that grew.
  const uint64_t cap = static_cast<uint64_t>(kMaxArtifactSize) + 1;
  while (got < cap) {
    // The last read is shortened so that got cannot pass cap, however large the file has become.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - got));
    ssize_t n = ::read(f.fd.Get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    h.Update(base::ByteView(buf.data(), static_cast<size_t>(n)));
    got += static_cast<uint64_t>(n);
  }
  // f.size was taken at the open, so a file that grew or shrank since is refused: 1000 bytes then
  // and 1001 read now is an error.
  if (got != f.size) return base::Error("release artifact changed while hashing");
  return ArtifactDigest{static_cast<int64_t>(got), base::HexEncode(h.Final())};
}

base::Result<Manifest> Verify(const VerifyOptions& opts) {
  auto raw = readLimited(opts.ManifestPath, kManifestLimit);
  if (!raw) return base::Errorf("read release manifest: %w", raw.error());
  // A view into raw, which must stay alive and unchanged until the signature check. Decoding and
  // signature cover the same bytes.
  const std::string_view trimmed = base::TrimSpace(base::AsString(*raw));
  Manifest m;
  TRY(decodeManifest(trimmed, m));
  TRY(ValidateManifest(m));
  // An empty expectation is an error, not a wildcard, so a caller that forgot a field does not get
  // a weaker check.
  if (opts.Component.empty() || opts.GOOS.empty() || opts.GOARCH.empty() || opts.MinSequence < 1) {
    return base::Error(
        "expected component, platform, architecture, and minimum sequence are required");
  }
  if (m.Component != opts.Component || m.GOOS != opts.GOOS || m.GOARCH != opts.GOARCH) {
    return base::Error("release target does not match the expected component and platform");
  }
  // Equal is accepted: with a minimum of 5, sequence 5 passes and 4 is refused.
  if (m.Sequence < opts.MinSequence) {
    return base::Errorf("release sequence %d is below required minimum %d", m.Sequence,
                        opts.MinSequence);
  }
  cu::PKey key = TRY(readPublicKey(opts.PublicKeyPath));
  base::Bytes sig = TRY(readSignature(opts.SignaturePath));
  if (!cu::Ed25519Verify(key.get(), SignatureInput(trimmed), sig)) {
    return base::Error("release manifest signature is invalid");
  }
  // Hashed last, once the signature covers m.Size and m.SHA256, so a large file is not read for a
  // manifest that fails earlier.
  ArtifactDigest got = TRY(HashArtifact(opts.ArtifactPath));
  if (got.Size != m.Size || got.SHA256 != m.SHA256) {
    return base::Error("release artifact size or SHA-256 does not match the signed manifest");
  }
  return m;
}

}  // namespace quarrix::release
