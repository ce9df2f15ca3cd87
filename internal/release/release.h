// Release manifests and their detached signatures: a small JSON record that
// names an artifact (component, version, sequence, platform, size, SHA-256)
// and an Ed25519 signature over it, checked against a pinned public key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::release {

inline constexpr std::string_view kManifestFormat = "quarrix-release-v1";
inline constexpr size_t kManifestLimit = 16384;
inline constexpr size_t kSignatureLimit = 512;
inline constexpr size_t kPublicKeyLimit = 8192;
inline constexpr int64_t kMaxArtifactSize = int64_t{1} << 30;
inline constexpr std::string_view kPublicKeyPEMType = "QUARRIX RELEASE PUBLIC KEY";
inline constexpr std::string_view kPrivateKeyPEMType = "QUARRIX RELEASE PRIVATE KEY";

struct Manifest {
  std::string Format;
  std::string Component;
  std::string Version;
  uint64_t Sequence = 0;
  std::string GOOS;
  std::string GOARCH;
  int64_t Size = 0;
  std::string SHA256;
  int64_t CreatedUnix = 0;

  static constexpr auto Fields() {
    return base::FieldList(
        base::J("format", &Manifest::Format), base::J("component", &Manifest::Component),
        base::J("version", &Manifest::Version), base::J("sequence", &Manifest::Sequence),
        base::J("goos", &Manifest::GOOS), base::J("goarch", &Manifest::GOARCH),
        base::J("size", &Manifest::Size), base::J("sha256", &Manifest::SHA256),
        base::J("created_unix", &Manifest::CreatedUnix));
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct VerifyOptions {
  std::string ArtifactPath;
  std::string ManifestPath;
  std::string SignaturePath;
  std::string PublicKeyPath;
  std::string Component;
  std::string GOOS;
  std::string GOARCH;
  uint64_t MinSequence = 0;
};

// Proves that the artifact is the signed release of the expected component
// and platform, no older than MinSequence. Reads the four files, each with a
// bound, and writes nothing. Checks run manifest first, then key, signature
// and artifact, so the first failure names the earliest problem.
base::Result<Manifest> Verify(const VerifyOptions& opts);

// The manifest checks Verify applies before it looks at any key, shared with
// the signing tool so it never signs what Verify would refuse.
base::Status ValidateManifest(const Manifest& m);

// The bytes a signature covers: a fixed label, a NUL byte and the manifest
// file's bytes without white space at either end.
base::Bytes SignatureInput(std::string_view manifest_file);

// The size and lowercase hexadecimal SHA-256 of a regular file of at most
// 1 GiB, streamed; a file that changes size while it is read is refused.
struct ArtifactDigest {
  int64_t Size = 0;
  std::string SHA256;
};
base::Result<ArtifactDigest> HashArtifact(std::string_view path);

}  // namespace quarrix::release
