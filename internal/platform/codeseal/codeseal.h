// The code seal: what proves that a bundle or a program is ours and whole
// before an update puts it in place or after it did. macOS asks the system's
// signature checker; elsewhere a seal of our own stands in for it, signed
// with Ed25519 and ML-DSA-65 under the code-signing keys built in, and both
// signatures must verify.
//
// A bundle (a directory) carries its seal in kBundleSealPath, listing every
// other entry of the bundle with its path, type, mode, size and SHA-256:
// nothing unlisted, nothing missing, no links or special files. A single
// program carries its seal as a trailer after its own bytes, so it still
// runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::platform::codeseal {

inline constexpr std::string_view kBundleSealPath = "Contents/_CodeSignature/CodeSeal";
// The ML-DSA-65 context string of every seal signature.
inline constexpr std::string_view kSignatureContext = "quarrix code seal";

struct PublicKeys {
  tls::cryptoutil::PKey ed25519;
  tls::cryptoutil::PKey mldsa65;
};

struct SigningKeys {
  tls::cryptoutil::PKey ed25519;
  tls::cryptoutil::PKey mldsa65;
};

// The code-signing keys this build trusts (test builds: the test keys made
// when the build was configured).
base::Result<PublicKeys> BuiltInKeys();

// The check an update runs on a product: no error when path is whole and
// sealed by the built-in keys. The error's message is the refusal text
// alone, as the check reports it ("<path>: <reason>").
base::Status Verify(const std::string& path);

// The same check under the given keys.
base::Status VerifyWith(const std::string& path, const PublicKeys& keys);

// Seals the bundle or program at path, replacing a seal it already carries.
base::Status Seal(const std::string& path, const SigningKeys& keys);

// The product check as the update code holds it; tests substitute their own.
using Verifier = std::function<base::Status(const std::string& path)>;

}  // namespace quarrix::platform::codeseal
