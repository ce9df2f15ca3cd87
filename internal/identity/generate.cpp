/*
 * Creates a new endpoint identity: a public bundle and the secrets that belong to it. Generate
 * draws random identifiers and two key pairs, fills the bundle, and only then takes its core
 * digest, which goes into a certificate signed with the new Ed25519 key. The finished bundle must
 * pass its own validation before anything is returned. The key and server name helpers derive
 * their text from SHA-256 over fields separated by zero bytes, so the same input gives the same
 * name.
 */
#include <chrono>

#include "internal/base/encoding.h"
#include "internal/identity/certificate.h"
#include "internal/identity/steps.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

// 365 days, or 31,536,000 seconds; leap years are not considered.
constexpr std::chrono::seconds kDefaultValidity = std::chrono::hours(24 * 365);
// Starting the window five minutes early lets a peer whose clock runs slightly behind accept a new
// identity.
constexpr std::chrono::seconds kBackdate = std::chrono::minutes(5);

int64_t WholeSeconds(base::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

PublicKey KeyEntry(std::string_view family, std::string_view algorithm, base::Bytes pub) {
  PublicKey k;
  k.Family = family;
  k.Algorithm = algorithm;
  k.Purpose = kPurposeIdentitySigning;
  // The ID is computed from the key bytes, so this must run before they are moved away on the next
  // line.
  k.KeyID = keyID(algorithm, pub);
  k.Bytes = std::move(pub);
  return k;
}

}  // namespace

// The leading label keeps these hashes apart from other uses of SHA-256, and the zero bytes keep
// algorithm and key from running together. The first 16 digest bytes become 32 hex digits.
std::string keyID(std::string_view algorithm, base::ByteView public_key) {
  tls::cryptoutil::Digest256 h = tls::cryptoutil::Sha256Hasher()
                                     .Update("quarrix/key-id/v1")
                                     .UpdateByte(0)
                                     .Update(algorithm)
                                     .UpdateByte(0)
                                     .Update(public_key)
                                     .Final();
  return base::HexEncode(base::ByteView(h.data(), 16));
}

// Takes a count of bytes, not characters: 16 gives 32 hex digits.
base::Result<std::string> randomID(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return base::Errorf("generate random id: %w", bytes.error());
  return base::HexEncode(*bytes);
}

// Subject, role and device instance must be set before the call, as they alone decide the name.
// The first label is 24 hex digits from 12 digest bytes, and the role appears again in clear as
// the second label.
std::string EndpointServerName(const Bundle& b) {
  tls::cryptoutil::Digest256 h = tls::cryptoutil::Sha256Hasher()
                                     .Update(b.SubjectID)
                                     .UpdateByte(0)
                                     .Update(b.Role)
                                     .UpdateByte(0)
                                     .Update(b.DeviceInstanceID)
                                     .Final();
  return base::HexEncode(base::ByteView(h.data(), 12)) + "." + b.Role + "." +
         std::string(kEndpointNameLabel) + ".invalid";
}

base::Result<std::pair<Bundle, Secrets>> Generate(std::string_view subject, std::string_view role,
                                                  std::string_view ns, base::Duration validity,
                                                  base::WallTime now) {
  if (IsZeroTime(now)) now = base::WallClock::now();
  // Only an exact zero picks the default. A negative validity goes through and is refused by the
  // validation at the end.
  if (validity == base::Duration::zero()) validity = kDefaultValidity;

  Bundle b;
  b.DeviceInstanceID = TRY(randomID(16));
  b.KeysetID = TRY(randomID(16));

  auto ed = tls::cryptoutil::Ed25519Generate();
  if (!ed) return base::Errorf("generate Ed25519 key: %w", ed.error());
  auto ed_pub = tls::cryptoutil::RawPublicKey(ed->get());
  if (!ed_pub) return base::Errorf("generate Ed25519 key: %w", ed_pub.error());
  auto ed_seed = tls::cryptoutil::Ed25519Seed(ed->get());
  if (!ed_seed) return base::Errorf("generate Ed25519 key: %w", ed_seed.error());

  Secrets s;
  s.Version = 1;
  // Sized up front so no growth leaves a copy of the seed in freed memory.
  s.Ed25519.reserve(tls::cryptoutil::kEd25519SeedSize + tls::cryptoutil::kEd25519PublicKeySize);
  // The record holds the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  s.Ed25519.insert(s.Ed25519.end(), ed_seed->begin(), ed_seed->end());
  s.Ed25519.insert(s.Ed25519.end(), ed_pub->begin(), ed_pub->end());
  // The secrets now hold the seed, so the temporary copy is overwritten rather than left in
  // memory.
  base::Cleanse(*ed_seed);

  auto ml_seed = base::RandomBytes(tls::cryptoutil::kMLDSA65SeedSize);
  if (!ml_seed) return base::Errorf("generate ML-DSA-65 key: %w", ml_seed.error());
  // Only the seed is stored; the ML-DSA-65 private key can be derived from it again at any time.
  s.MLDSA65Seed = std::move(*ml_seed);
  auto ml = tls::cryptoutil::MLDSA65FromSeed(s.MLDSA65Seed);
  if (!ml) return base::Errorf("generate ML-DSA-65 key: %w", ml.error());
  auto ml_pub = tls::cryptoutil::RawPublicKey(ml->get());
  if (!ml_pub) return base::Errorf("generate ML-DSA-65 key: %w", ml_pub.error());

  b.Version = 1;
  b.SubjectID = subject;
  b.Role = role;
  b.Namespace = ns;
  b.KeysetEpoch = 1;
  // Both ends come from the same now. With the default validity the window is 300 + 31,536,000 =
  // 31,536,300 seconds long.
  b.NotBeforeUnix = WholeSeconds(now - kBackdate);
  b.NotAfterUnix = WholeSeconds(now + validity);
  b.Keys.push_back(KeyEntry(kFamilyClassical, kAlgorithmEd25519, std::move(*ed_pub)));
  b.Keys.push_back(KeyEntry(kFamilyPostQuantum, kAlgorithmMLDSA65, std::move(*ml_pub)));

  // The certificate carries this digest, so it must be taken before the certificate exists and
  // after every other bundle field has its final value.
  Digest core = TRY(b.CoreDigest());
  auto serial = base::RandomBytes(16);
  if (!serial) return base::Errorf("generate certificate serial: %w", serial.error());
  CertificateTemplate tmpl;
  tmpl.serial = std::move(*serial);
  tmpl.common_name = b.SubjectID;
  tmpl.dns_names = {EndpointServerName(b)};
  tmpl.not_before_unix = b.NotBeforeUnix;
  tmpl.not_after_unix = b.NotAfterUnix;
  tmpl.core_digests = {base::Bytes(core.begin(), core.end())};
  auto der = CreateEndpointCertificate(tmpl, ed->get());
  if (!der) return base::Errorf("create endpoint certificate: %w", der.error());
  b.CertificateDER = std::move(*der);

  // Validating at the generation time also catches a window that does not contain now, such as one
  // from a negative validity.
  if (auto st = b.Validate(now); !st) {
    return base::Errorf("generated identity is invalid: %w", st.error());
  }
  // Copied before the bundle is moved out below; both records must hold the same certificate bytes
  // to be accepted as a pair.
  s.CertificateDER = b.CertificateDER;
  return std::pair<Bundle, Secrets>(std::move(b), std::move(s));
}

}  // namespace quarrix::identity
