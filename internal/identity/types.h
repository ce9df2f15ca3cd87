// Dual-key identities: the public Bundle shared with peers and the private
// Secrets that never leave the secret store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::identity {

class KeyCache;

// The connection profile that pairings and delegations require and the
// secure channel provides.
inline constexpr std::string_view kProfile = "quarrix-v1-x25519mlkem768-ed25519";

// "admin" (the console) or "agent" (a device).
using Role = std::string;
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleAgent = "agent";

inline constexpr std::string_view kFamilyClassical = "classical";
inline constexpr std::string_view kFamilyPostQuantum = "post-quantum";
inline constexpr std::string_view kAlgorithmEd25519 = "Ed25519";
inline constexpr std::string_view kAlgorithmMLDSA65 = "ML-DSA-65";
inline constexpr std::string_view kPurposeIdentitySigning = "identity-signing";

// The DNS label that every endpoint server name of the system carries, on
// the console's and the agents' certificates alike. Changing it breaks every
// pairing, so it lives here and nowhere else.
inline constexpr std::string_view kEndpointNameLabel = "quarrix-endpoint";

// Private-enterprise OID of the certificate extension that binds a
// certificate to its bundle core.
inline constexpr std::string_view kBundleCoreExtensionOID = "1.3.6.1.4.1.57264.1.1";
inline constexpr std::string_view kCertificateOrganization = "Quarrix endpoint";

// "Zero time": validation skips the validity window; Generate uses now.
inline constexpr base::WallTime kZeroTime{};
inline bool IsZeroTime(base::WallTime t) { return t == kZeroTime; }

using Digest = std::array<uint8_t, 32>;

struct CheckedBundle;
struct CheckedSecrets;

// A cache kept beside a record's fields. It is not part of the record's
// value: comparisons ignore it and copies share it. Const methods of the
// record fill it, from any thread.
template <class T>
class Memo {
 public:
  Memo() = default;
  Memo(const Memo& o) : p_(o.Get()) {}
  Memo& operator=(const Memo& o) {
    if (this != &o) Set(o.Get());
    return *this;
  }
  bool operator==(const Memo&) const { return true; }

  std::shared_ptr<const T> Get() const {
    std::lock_guard l(mu_);
    return p_;
  }
  void Set(std::shared_ptr<const T> p) const {
    std::lock_guard l(mu_);
    p_.swap(p);
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const T> p_;
};

struct PublicKey {
  std::string Family;
  std::string Algorithm;
  std::string Purpose;
  std::string KeyID;
  base::Bytes Bytes;

  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "family", &PublicKey::Family), base::F(2, "algorithm", &PublicKey::Algorithm),
        base::F(3, "purpose", &PublicKey::Purpose), base::F(4, "key_id", &PublicKey::KeyID),
        base::F(5, "bytes", &PublicKey::Bytes));
  }
  bool operator==(const PublicKey&) const = default;
};

struct Bundle {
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
  base::Bytes CertificateDER;

  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "version", &Bundle::Version), base::F(2, "subject_id", &Bundle::SubjectID),
        base::F(3, "role", &Bundle::Role), base::F(4, "namespace", &Bundle::Namespace),
        base::F(5, "device_instance_id", &Bundle::DeviceInstanceID),
        base::F(6, "keyset_id", &Bundle::KeysetID),
        base::F(7, "keyset_epoch", &Bundle::KeysetEpoch),
        base::F(8, "not_before_unix", &Bundle::NotBeforeUnix),
        base::F(9, "not_after_unix", &Bundle::NotAfterUnix), base::F(10, "keys", &Bundle::Keys),
        base::F(11, "certificate_der", &Bundle::CertificateDER));
  }
  bool operator==(const Bundle&) const = default;

  // Nothing, or the first rule broken. At the zero time the validity window
  // is not checked. The certificate is parsed and its signature checked once
  // for these exact fields; later calls only look at the validity window.
  base::Status Validate(base::WallTime at) const;
  // SHA-256 of the canonical CBOR of fields 1 to 10.
  base::Result<identity::Digest> CoreDigest() const;
  // SHA-256 of the canonical CBOR of the whole bundle; names a bundle everywhere.
  base::Result<identity::Digest> Digest() const;
  // The first classical Ed25519 / post-quantum ML-DSA-65 identity-signing key.
  std::optional<PublicKey> ClassicalKey() const;
  std::optional<PublicKey> PQKey() const;

  // The last successful check of these fields (see checked.h).
  Memo<CheckedBundle> Checked;
};

// The private half. Move-only; it wipes its key material when destroyed,
// when moved from, and on Wipe.
struct Secrets {
  uint16_t Version = 0;
  base::Bytes Ed25519;      // 32-byte seed followed by the 32-byte public key
  base::Bytes MLDSA65Seed;  // FIPS 204 KeyGen seed
  base::Bytes CertificateDER;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Secrets::Version, base::kNoJSON),
                           base::F(2, "", &Secrets::Ed25519, base::kNoJSON),
                           base::F(3, "", &Secrets::MLDSA65Seed, base::kNoJSON),
                           base::F(4, "", &Secrets::CertificateDER, base::kNoJSON));
  }

  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  Secrets(Secrets&& o) noexcept;
  Secrets& operator=(Secrets&& o) noexcept;
  ~Secrets() { Wipe(); }
  bool operator==(const Secrets&) const = default;

  // A second, independent holder of the same key material.
  Secrets Clone() const;
  // Overwrites and empties the key material.
  void Wipe();
  // Checked once for these exact fields; later calls compare a fingerprint.
  base::Status Validate() const;

  // The last successful check of these fields (see checked.h).
  Memo<CheckedSecrets> Checked;
};

// A new identity valid from generation time minus five minutes for the
// duration (365 days when zero); a zero time means now.
base::Result<std::pair<Bundle, Secrets>> Generate(std::string_view subject, std::string_view role,
                                                  std::string_view ns, base::Duration validity,
                                                  base::WallTime now);

// Strict CBOR decoding, then Validate at the given time.
base::Result<Bundle> DecodeBundle(base::ByteView data, base::WallTime at);
// Validate, then canonical CBOR. The caller cleanses the result.
base::Result<base::Bytes> EncodeSecrets(const Secrets& secrets);
// With a cache, the keys derived before for the same bytes are used again.
base::Result<Secrets> DecodeSecrets(base::ByteView data, KeyCache* cache = nullptr);

// "<24 hex>.<role>.<label>.invalid" derived from subject, role and instance.
std::string EndpointServerName(const Bundle& bundle);

}  // namespace quarrix::identity
