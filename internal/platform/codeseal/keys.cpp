// The code-signing keys built in: public halves only, of the release keys
// named when the build was configured, or of the test keys made then.
#include "codeseal_public.inc"
#include "internal/base/encoding.h"
#include "internal/platform/codeseal/codeseal.h"

namespace quarrix::platform::codeseal {

namespace cu = tls::cryptoutil;

base::Result<PublicKeys> BuiltInKeys() {
  auto ed_pub = TRY(base::Base64Decode(QUARRIX_CODESEAL_ED25519_PUBLIC));
  auto ml_pub = TRY(base::Base64Decode(QUARRIX_CODESEAL_MLDSA65_PUBLIC));
  PublicKeys keys;
  keys.ed25519 = TRY(cu::Ed25519FromPublic(ed_pub));
  keys.mldsa65 = TRY(cu::MLDSA65FromPublic(ml_pub));
  return keys;
}

}  // namespace quarrix::platform::codeseal
