/*
 * Decodes a release manifest, checks its values and builds the bytes a signature covers.
 * decodeManifest settles the JSON form, and ValidateManifest then stops at the first broken rule,
 * metadata before artifact fields. SignatureInput takes the file's text, not a Manifest, so a
 * signature does not depend on how the JSON would be written again.
 */
#include <re2/re2.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/release/internal.h"
#include "internal/release/release.h"

namespace quarrix::release {
namespace {

bool validName(std::string_view s) {
  // Compiled once, on first use; one leading character plus up to 63 more allows lengths 1 to 64.
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,63}$");
  return RE2::FullMatch(s, re);
}

bool validVersion(std::string_view s) {
  // Each separator needs a character after it, so 1.2.3-beta.1 passes and 1.2.3-beta..1 does not.
  static const RE2 re(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z]+(?:[.-][0-9A-Za-z]+)*)?$)");
  return RE2::FullMatch(s, re);
}

base::Status validateMetadata(const Manifest& m) {
  if (m.Format != kManifestFormat) return base::Error("unsupported release manifest format");
  if (!validName(m.Component) || !validVersion(m.Version) || !validName(m.GOOS) ||
      !validName(m.GOARCH)) {
    return base::Error("release component, version, or platform is invalid");
  }
  if (m.Sequence < 1 || m.CreatedUnix < 1) {
    return base::Error("release sequence and creation time must be positive");
  }
  return base::Ok();
}

base::Status validateArtifactFields(const Manifest& m) {
  if (m.Size < 1 || m.Size > kMaxArtifactSize)
    return base::Error("release artifact size is invalid");
  auto digest = base::HexDecode(m.SHA256);
  // Comparing with the re-encoded digest refuses upper-case hex, leaving one spelling per digest.
  if (!digest || digest->size() != 32 || base::HexEncode(*digest) != m.SHA256) {
    return base::Error("release SHA-256 is invalid");
  }
  return base::Ok();
}

}  // namespace

base::Status decodeManifest(std::string_view trimmed, Manifest& m) {
  base::jsondetail::Decoder d(trimmed);
  auto first = d.tok.Next();
  if (!first) return base::Errorf("decode release manifest: %w", first.error());
  if (auto s = base::jsondetail::Decode(d, *first, m); !s) {
    return base::Errorf("decode release manifest: %w", s.error());
  }
  if (!d.tok.ExpectEnd()) return base::Error("release manifest contains trailing data");
  return base::Ok();
}

base::Status ValidateManifest(const Manifest& m) {
  TRY(validateMetadata(m));
  return validateArtifactFields(m);
}

base::Bytes SignatureInput(std::string_view manifest_file) {
  constexpr std::string_view kLabel = "Quarrix release manifest v1";
  std::string_view body = base::TrimSpace(manifest_file);
  base::Bytes out;
  // For "{}\n" the result is 27 + 1 + 2 = 30 bytes.
  out.reserve(kLabel.size() + 1 + body.size());
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace quarrix::release
