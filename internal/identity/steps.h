// Steps shared by this package's files and tests only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

// 32 hex digits naming a public key.
std::string keyID(std::string_view algorithm, base::ByteView public_key);
// n random bytes as 2n lowercase hex digits.
base::Result<std::string> randomID(size_t n);

// The ML-DSA-65 private key re-derived from the secrets' seed.
base::Result<tls::cryptoutil::PKey> mlDSAPrivateFromSeed(const Secrets& secrets);

}  // namespace quarrix::identity
