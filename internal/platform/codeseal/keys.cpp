// The code-signing keys built in: the release keys given when the build was
// configured, or in test builds the test keys made then.
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/platform/codeseal/codeseal.h"
#include "codeseal_keys.inc"

namespace quarrix::platform::codeseal {

namespace cu = tls::cryptoutil;

base::Result<PublicKeys> BuiltInKeys() {
#ifdef QUARRIX_CODESEAL_TEST_ED25519_SEED
  auto ed_seed = TRY(base::HexDecode(QUARRIX_CODESEAL_TEST_ED25519_SEED));
  auto ml_seed = TRY(base::HexDecode(QUARRIX_CODESEAL_TEST_MLDSA65_SEED));
  auto ed = TRY(cu::Ed25519FromSeed(ed_seed));
  auto ml = TRY(cu::MLDSA65FromSeed(ml_seed));
  auto ed_pub = TRY(cu::RawPublicKey(ed.get()));
  auto ml_pub = TRY(cu::RawPublicKey(ml.get()));
#else
  auto ed_pub = TRY(base::Base64Decode(QUARRIX_CODESEAL_ED25519_PUBLIC));
  auto ml_pub = TRY(base::Base64Decode(QUARRIX_CODESEAL_MLDSA65_PUBLIC));
#endif
  PublicKeys keys;
  keys.ed25519 = TRY(cu::Ed25519FromPublic(ed_pub));
  keys.mldsa65 = TRY(cu::MLDSA65FromPublic(ml_pub));
  return keys;
}

}  // namespace quarrix::platform::codeseal
