#include "internal/identity/types.h"

#include "internal/codec/codec.h"
#include "internal/platform/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

// The bundle without its certificate; exists only to be hashed.
struct bundleCore {
  uint16_t Version = 0;
  std::string SubjectID;
  std::string Role;
  std::string Namespace;
  std::string DeviceInstanceID;
  std::string KeysetID;
  uint64_t KeysetEpoch = 0;
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;
  std::vector<PublicKey> Keys;

  static constexpr auto Fields() {
    return std::make_tuple(base::F(1, "", &bundleCore::Version, base::kNoJSON),
                           base::F(2, "", &bundleCore::SubjectID, base::kNoJSON),
                           base::F(3, "", &bundleCore::Role, base::kNoJSON),
                           base::F(4, "", &bundleCore::Namespace, base::kNoJSON),
                           base::F(5, "", &bundleCore::DeviceInstanceID, base::kNoJSON),
                           base::F(6, "", &bundleCore::KeysetID, base::kNoJSON),
                           base::F(7, "", &bundleCore::KeysetEpoch, base::kNoJSON),
                           base::F(8, "", &bundleCore::NotBeforeUnix, base::kNoJSON),
                           base::F(9, "", &bundleCore::NotAfterUnix, base::kNoJSON),
                           base::F(10, "", &bundleCore::Keys, base::kNoJSON));
  }
};

Digest HashOf(const base::Bytes& encoded) { return cryptoutil::Sha256(encoded); }

std::optional<PublicKey> FindKey(const std::vector<PublicKey>& keys, std::string_view family,
                                 std::string_view algorithm) {
  for (const PublicKey& k : keys) {
    if (k.Family == family && k.Algorithm == algorithm && k.Purpose == kPurposeIdentitySigning) {
      return k;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<Digest> Bundle::CoreDigest() const {
  bundleCore core;
  core.Version = Version;
  core.SubjectID = SubjectID;
  core.Role = Role;
  core.Namespace = Namespace;
  core.DeviceInstanceID = DeviceInstanceID;
  core.KeysetID = KeysetID;
  core.KeysetEpoch = KeysetEpoch;
  core.NotBeforeUnix = NotBeforeUnix;
  core.NotAfterUnix = NotAfterUnix;
  core.Keys = Keys;
  return HashOf(TRY(codec::Marshal(core)));
}

base::Result<Digest> Bundle::Digest() const { return HashOf(TRY(codec::Marshal(*this))); }

std::optional<PublicKey> Bundle::ClassicalKey() const {
  return FindKey(Keys, kFamilyClassical, kAlgorithmEd25519);
}

std::optional<PublicKey> Bundle::PQKey() const {
  return FindKey(Keys, kFamilyPostQuantum, kAlgorithmMLDSA65);
}

void Secrets::Wipe() {
  base::Cleanse(Ed25519);
  base::Cleanse(MLDSA65Seed);
  Ed25519.clear();
  MLDSA65Seed.clear();
}

Secrets& Secrets::operator=(const Secrets& o) {
  if (this != &o) {
    Wipe();
    Version = o.Version;
    Ed25519 = o.Ed25519;
    MLDSA65Seed = o.MLDSA65Seed;
    CertificateDER = o.CertificateDER;
  }
  return *this;
}

Secrets& Secrets::operator=(Secrets&& o) noexcept {
  if (this != &o) {
    Wipe();
    Version = o.Version;
    Ed25519 = std::move(o.Ed25519);
    MLDSA65Seed = std::move(o.MLDSA65Seed);
    CertificateDER = std::move(o.CertificateDER);
  }
  return *this;
}

base::Status Secrets::Validate() const {
  if (Version != 1 || Ed25519.size() != 64 || MLDSA65Seed.size() != 32 || CertificateDER.empty()) {
    return base::Error("invalid or incomplete dual identity secret record");
  }
  auto inconsistent = [] {
    return base::Error("Ed25519 secret record is internally inconsistent");
  };
  auto key = cryptoutil::Ed25519FromSeed(base::ByteView(Ed25519).first(32));
  if (!key) return inconsistent();
  auto pub = cryptoutil::RawPublicKey(key->get());
  if (!pub) return inconsistent();
  base::Bytes derived;
  derived.reserve(64);  // no growth, so no stray copy of the seed
  derived.insert(derived.end(), Ed25519.begin(), Ed25519.begin() + 32);
  derived.insert(derived.end(), pub->begin(), pub->end());
  const bool same = base::ConstantTimeEqual(derived, Ed25519);
  base::Cleanse(derived);
  if (!same) return inconsistent();
  return base::Ok();
}

base::Result<Bundle> DecodeBundle(base::ByteView data, base::WallTime at) {
  Bundle b;
  TRY(codec::Unmarshal(data, b));
  TRY(b.Validate(at));
  return b;
}

base::Result<base::Bytes> EncodeSecrets(const Secrets& secrets) {
  TRY(secrets.Validate());
  return codec::Marshal(secrets);
}

base::Result<Secrets> DecodeSecrets(base::ByteView data) {
  Secrets s;
  TRY(codec::Unmarshal(data, s));
  TRY(s.Validate());
  return s;
}

}  // namespace quarrix::identity
