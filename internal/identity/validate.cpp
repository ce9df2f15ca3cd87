// Bundle::Validate: the record's rules, then the endpoint certificate's
// binding to the record. The outcome of the certificate checks is kept with
// the bundle (checked.h), and process-wide by certificate, and reused while
// the fields stay the same.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/identity/certificate.h"
#include "internal/identity/checked.h"
#include "internal/identity/steps.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, tls::cryptoutil::Deleter<GENERAL_NAMES_free>>;

// A missing key fails here, so callers can pass a lookup result straight in. The ID is recomputed
// from algorithm and bytes, which means a record cannot pair one key with the ID of another, nor
// spell the right ID in another case.
bool KeyMatches(const std::optional<PublicKey>& k, size_t size) {
  return k && k->Bytes.size() == size && k->KeyID == keyID(k->Algorithm, k->Bytes);
}

// Basic constraints with CA set, key usage (when present) allowing
// certificate signing, and a signature by its own key.
base::Status CheckSelfSigned(X509* cert) {
  // Reading the flags makes OpenSSL decode the extensions once and cache the result in the
  // certificate; the key usage read below relies on that.
  const uint32_t flags = X509_get_extension_flags(cert);
  if (!(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA) ||
      ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN))) {
    return base::Error("parent certificate cannot sign this kind of certificate");
  }
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr || X509_verify(cert, pub) != 1) {
    // A failed verification leaves entries in the thread's OpenSSL error queue. They are dropped
    // so that a later, unrelated call does not report them as its own.
    ERR_clear_error();
    return base::Error("signature verification failed");
  }
  return base::Ok();
}

// The last common name, as the subject's CN is usually read.
std::optional<std::string> CommonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  std::optional<std::string> out;
  // Starting at -1 searches from the front and passing i continues after the last match. Each
  // match overwrites out, so with CN=a followed by CN=b the result is "b"; with no CN it stays
  // empty.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    // On success OpenSSL allocates the buffer, which is freed below once copied. A negative result
    // means the value has no UTF-8 form, and the whole lookup then gives nothing, which equals no
    // subject.
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return std::nullopt;
    out = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// An absent or undecodable extension gives an empty list, which the caller's demand for exactly
// one name then refuses. Entries that are not DNS names are skipped and do not count.
std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  GenNamesPtr gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!gens) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens.get(), i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // The length is passed explicitly because the data may hold a zero byte; a name cut off there
    // could compare equal to a shorter one.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

// The record's own rules, none of which depends on the time.
base::Status CheckRules(const Bundle& b) {
  // The first rule broken decides the message, so the order of these checks is visible to callers.
  if (b.Version != 1) return base::Errorf("unsupported identity bundle version %d", b.Version);
  if (b.Role != kRoleAdmin && b.Role != kRoleAgent)
    return base::Errorf("invalid identity role %q", b.Role);
  if (b.SubjectID.empty() || b.SubjectID.size() > 128 || b.Namespace.empty() ||
      b.Namespace.size() > 128) {
    return base::Error("invalid subject or namespace length");
  }
  if (b.DeviceInstanceID.empty() || b.KeysetID.empty() || b.KeysetEpoch == 0) {
    return base::Error("missing device instance or keyset identity");
  }
  // Exactly two keys, of which one must be found as the Ed25519 key and one as the ML-DSA-65 key
  // below, leaves no room for an extra or repeated key.
  if (b.Keys.size() != 2) {
    return base::Errorf("identity bundle must contain exactly two identity keys, got %d",
                        b.Keys.size());
  }
  if (!KeyMatches(b.ClassicalKey(), tls::cryptoutil::kEd25519PublicKeySize)) {
    return base::Error("invalid Ed25519 identity key");
  }
  if (!KeyMatches(b.PQKey(), tls::cryptoutil::kMLDSA65PublicKeySize)) {
    return base::Error("invalid ML-DSA-65 identity key");
  }
  // The interval excludes its end, so equal bounds would describe a window that no moment falls
  // into.
  if (b.NotBeforeUnix >= b.NotAfterUnix) return base::Error("invalid identity validity interval");
  return base::Ok();
}

// The window includes its start and excludes its end; a zero time skips the test. For the window
// 100 to 200, 199.9 floors to 199 and passes, while 200 fails. Flooring rather than truncating
// keeps times before the epoch right as well: -0.5 becomes -1, not 0.
base::Status CheckWindow(const Bundle& b, base::WallTime at) {
  if (!IsZeroTime(at)) {
    const int64_t t = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    if (t < b.NotBeforeUnix || t >= b.NotAfterUnix) {
      return base::Error("identity bundle is outside its validity interval");
    }
  }
  return base::Ok();
}

// The certificate's binding to a bundle that passed CheckRules.
base::Result<std::shared_ptr<const CheckedBundle>> CheckCertificate(const Bundle& b) {
  auto parsed = tls::cryptoutil::ParseCertificate(b.CertificateDER);
  if (!parsed) return base::Errorf("parse endpoint certificate: %w", parsed.error());
  // Borrowed from parsed, which keeps ownership until it is moved into the result at the end.
  X509* cert = parsed->get();
  // OpenSSL can parse a certificate whose extensions do not decode properly and only marks it with
  // this flag, so it has to be asked for before the extensions are relied on.
  if (X509_get_extension_flags(cert) & EXFLAG_INVALID) {
    return base::Errorf("parse endpoint certificate: %w",
                        base::Error("malformed certificate extensions"));
  }
  if (auto st = CheckSelfSigned(cert); !st) {
    return base::Errorf("endpoint certificate is not correctly self-signed: %w", st.error());
  }

  // Dereferencing is sound only because CheckRules has established that both keys are present.
  const PublicKey ed = *b.ClassicalKey();
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  // The type is tested before the raw bytes are taken, so a certificate with another kind of key
  // ends in the same mismatch error as one with a different Ed25519 key.
  auto raw = pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519
                 ? tls::cryptoutil::RawPublicKey(pub)
                 : base::Result<base::Bytes>(std::unexpected(base::Error("not Ed25519")));
  if (!raw || *raw != ed.Bytes) {
    return base::Error("endpoint certificate public key does not match bundle Ed25519 key");
  }

  const identity::Digest core = TRY(b.CoreDigest());
  const ASN1_OBJECT* oid = BundleCoreExtensionObject();
  const ASN1_OCTET_STRING* bound = nullptr;
  // The scan goes on after a match, because a second extension with the same identifier must be
  // refused even when its value is identical.
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid) != 0) continue;
    if (bound != nullptr) return base::Error("duplicate bundle digest certificate extension");
    bound = X509_EXTENSION_get_data(ext);
  }
  // The comparison covers length as well as content, so a digest with its last byte missing does
  // not match.
  if (bound == nullptr ||
      !std::ranges::equal(base::ByteView(ASN1_STRING_get0_data(bound),
                                         static_cast<size_t>(ASN1_STRING_length(bound))),
                          core)) {
    return base::Error("endpoint certificate is not bound to the complete identity core");
  }

  const std::vector<std::string> names = DNSNames(cert);
  // A missing common name compares unequal to the subject, even to an empty one. The count is
  // tested before names[0] is read.
  if (CommonName(cert) != b.SubjectID || names.size() != 1 || names[0] != EndpointServerName(b)) {
    return base::Error("endpoint certificate subject does not match identity bundle");
  }

  auto checked = std::make_shared<CheckedBundle>();
  checked->value = b;
  checked->value.Checked.Set(nullptr);  // no chain of earlier checks
  checked->classical = ed;
  checked->pq = *b.PQKey();
  checked->ed25519 = TRY(tls::cryptoutil::Ed25519FromPublic(checked->classical.Bytes));
  checked->mldsa65 = TRY(tls::cryptoutil::MLDSA65FromPublic(checked->pq.Bytes));
  checked->core_digest = core;
  checked->digest = TRY(b.Digest());
  // Moving the handle passes ownership to the result, so this comes after the last use of the
  // certificate through parsed.
  checked->certificate = std::move(*parsed);
  return checked;
}

// Bundles that passed in this process, by certificate. Every load of the
// state decodes new copies of the same peers; without this each load checks
// every peer's certificate again. A hit still needs every field to match.
constexpr size_t kMaxRecalled = 512;

// The mutex guards the map only. The entries are shared and const, so a caller may keep using one
// after the lock is released or the map is emptied.
struct recalledChecks {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CheckedBundle>> byCertificate;
};

// The static is initialised once even when several threads arrive first together, and is never
// destroyed, so code running at process exit can still use it.
recalledChecks& Recalled() {
  static recalledChecks* r = new recalledChecks();  // lives for the process
  return *r;
}

std::string CertificateKey(const Bundle& b) {
  return std::string(b.CertificateDER.begin(), b.CertificateDER.end());
}

void Recall(const std::shared_ptr<const CheckedBundle>& c) {
  recalledChecks& r = Recalled();
  std::lock_guard lk(r.mu);
  // A full map is emptied rather than trimmed: at 512 entries the next call clears them and leaves
  // just its own. Dropped bundles are simply checked again.
  if (r.byCertificate.size() >= kMaxRecalled) r.byCertificate.clear();
  r.byCertificate[CertificateKey(c->value)] = c;
}

// The bundle's own slot is tried first, without the process-wide lock. The fields are compared
// even there, since a bundle can be edited after it passed.
std::shared_ptr<const CheckedBundle> Remembered(const Bundle& b) {
  if (auto c = b.Checked.Get(); c && c->value == b) return c;
  std::shared_ptr<const CheckedBundle> c;
  {
    recalledChecks& r = Recalled();
    std::lock_guard lk(r.mu);
    auto it = r.byCertificate.find(CertificateKey(b));
    if (it == r.byCertificate.end()) return nullptr;
    // Copying the pointer under the lock keeps the entry alive if another thread clears the map,
    // and lets the field comparison run unlocked.
    c = it->second;
  }
  // The same certificate with, say, another namespace is no hit; the full checks then run and
  // decide.
  if (!(c->value == b)) return nullptr;
  b.Checked.Set(c);
  return c;
}

}  // namespace

// Takes an additional reference, so the returned handle and the existing owner each release their
// own. A null key gives an empty handle.
tls::cryptoutil::PKey Share(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return tls::cryptoutil::PKey(key);
}

tls::cryptoutil::X509Ptr Share(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return tls::cryptoutil::X509Ptr(cert);
}

// The time plays no part here. Only successes are stored, so a bundle that fails is checked in
// full on each call.
base::Result<std::shared_ptr<const CheckedBundle>> Check(const Bundle& bundle) {
  if (auto c = Remembered(bundle)) return c;
  // Must come before CheckCertificate, which dereferences the keys this step proves present.
  TRY(CheckRules(bundle));
  std::shared_ptr<const CheckedBundle> c = TRY(CheckCertificate(bundle));
  bundle.Checked.Set(c);
  Recall(c);
  return c;
}

// After a hit only the window is left to test, as it depends on the moment asked about. Otherwise
// the window is tested between the rules and the certificate, so an expired bundle is refused
// before any signature work.
base::Status Bundle::Validate(base::WallTime at) const {
  if (Remembered(*this)) return CheckWindow(*this, at);
  TRY(CheckRules(*this));
  TRY(CheckWindow(*this, at));
  TRY(Check(*this));
  return base::Ok();
}

}  // namespace quarrix::identity
