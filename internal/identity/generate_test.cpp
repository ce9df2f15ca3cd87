/*
 * Tests identity generation, the certificate it produces, the encoding of bundles and secrets, and
 * the cache of derived keys. Most cases start from MustGenerate, which makes a fresh random
 * identity at a fixed time, so windows can be checked as exact numbers while keys and identifiers
 * differ on each run. Derived names are computed again here by hand and compared, and certificates
 * are parsed back with OpenSSL rather than trusted from the template.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/certificate.h"
#include "internal/identity/checked.h"
#include "internal/identity/keycache.h"
#include "internal/identity/proof.h"
#include "internal/identity/steps.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The extra 0.75 seconds show that the bundle's times are rounded down to whole seconds.
const base::WallTime kNow = base::FromUnix(1'800'000'000, 750'000'000);

// The zero default duration asks Generate for its own default validity. Subject and namespace are
// fixed, and the tests below rely on "console-1" and "fleet".
std::pair<Bundle, Secrets> MustGenerate(base::Duration d = {}, base::WallTime at = kNow,
                                        std::string_view role = kRoleAdmin) {
  auto r = Generate("console-1", role, "fleet", d, at);
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(*r);
}

bool IsLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The start lies 300 seconds before the given time, so each window is that much longer than the
// validity: 31,536,000 + 300 for the default and 3,600 + 300 for one hour.
TEST(Generate, ValidityWindow) {
  auto [b, s] = MustGenerate();
  EXPECT_EQ(b.NotBeforeUnix, 1'800'000'000 - 300);
  EXPECT_EQ(b.NotAfterUnix - b.NotBeforeUnix, 31'536'300);
  auto [h, hs] = MustGenerate(hours(1));
  EXPECT_EQ(h.NotAfterUnix - h.NotBeforeUnix, 3'900);
}

// The clock is read on both sides of the call, so the start must fall between the two readings
// less 300 seconds, however slow the run is.
TEST(Generate, ZeroTimeMeansNow) {
  const int64_t before = base::UnixSeconds(base::WallClock::now());
  auto [b, s] = MustGenerate({}, kZeroTime);
  const int64_t after = base::UnixSeconds(base::WallClock::now());
  EXPECT_GE(b.NotBeforeUnix, before - 300);
  EXPECT_LE(b.NotBeforeUnix, after - 300);
}

// Two different refusals. At minus one hour the end (now - 3,600) lies before the start (now -
// 300), so the interval itself is invalid. At minus one minute the end (now - 60) is after the
// start, but the generation time is already past it.
TEST(Generate, RefusesWindowThatExcludesGenerationTime) {
  struct Case {
    base::Duration duration;
    std::string want;
  } cases[] = {
      {-hours(1), "generated identity is invalid: invalid identity validity interval"},
      {-minutes(1),
       "generated identity is invalid: identity bundle is outside its validity interval"},
  };
  for (const Case& c : cases) {
    auto r = Generate("s", kRoleAgent, "n", c.duration, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Pins the literal strings and sizes rather than the constants, so a changed constant shows up as
// a failure.
TEST(Generate, RecordShape) {
  auto [b, s] = MustGenerate();
  EXPECT_EQ(b.Version, 1);
  EXPECT_EQ(b.SubjectID, "console-1");
  EXPECT_EQ(b.Role, "admin");
  EXPECT_EQ(b.Namespace, "fleet");
  EXPECT_EQ(b.KeysetEpoch, 1u);
  EXPECT_TRUE(IsLowerHex(b.DeviceInstanceID, 32));
  EXPECT_TRUE(IsLowerHex(b.KeysetID, 32));
  ASSERT_EQ(b.Keys.size(), 2u);
  EXPECT_EQ(b.Keys[0].Family, "classical");
  EXPECT_EQ(b.Keys[0].Algorithm, "Ed25519");
  EXPECT_EQ(b.Keys[0].Purpose, "identity-signing");
  EXPECT_EQ(b.Keys[0].Bytes.size(), 32u);
  EXPECT_EQ(b.Keys[1].Family, "post-quantum");
  EXPECT_EQ(b.Keys[1].Algorithm, "ML-DSA-65");
  EXPECT_EQ(b.Keys[1].Bytes.size(), 1952u);
  for (const PublicKey& k : b.Keys) EXPECT_TRUE(IsLowerHex(k.KeyID, 32));

  EXPECT_EQ(s.Version, 1);
  ASSERT_EQ(s.Ed25519.size(), 64u);
  // The second half of the Ed25519 secret is the public key, which must equal the one published in
  // the bundle.
  EXPECT_EQ(base::Bytes(s.Ed25519.begin() + 32, s.Ed25519.end()), b.Keys[0].Bytes);
  EXPECT_EQ(s.MLDSA65Seed.size(), 32u);
  EXPECT_EQ(s.CertificateDER, b.CertificateDER);
  // The stored seed really is the one behind the published key.
  auto ml = tls::cryptoutil::MLDSA65FromSeed(s.MLDSA65Seed);
  ASSERT_TRUE(ml);
  EXPECT_EQ(tls::cryptoutil::RawPublicKey(ml->get()).value(), b.Keys[1].Bytes);
}

// Both identities have the same subject, role, namespace and time, so whatever differs here comes
// from fresh randomness.
TEST(Generate, TwoIdentitiesShareNothing) {
  auto [a, as] = MustGenerate();
  auto [b, bs] = MustGenerate();
  EXPECT_NE(a.DeviceInstanceID, b.DeviceInstanceID);
  EXPECT_NE(a.KeysetID, b.KeysetID);
  EXPECT_NE(a.Keys[0].Bytes, b.Keys[0].Bytes);
  EXPECT_NE(a.Keys[1].Bytes, b.Keys[1].Bytes);
  EXPECT_NE(a.Digest().value(), b.Digest().value());
  // Returns the serial as hex text, so the two can be compared after their certificates are freed.
  // The number and the hex buffer are OpenSSL allocations and need their own free calls.
  auto serial = [](const Bundle& x) {
    auto cert = tls::cryptoutil::ParseCertificate(x.CertificateDER).value();
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  };
  EXPECT_NE(serial(a), serial(b));
}

// Builds the hash inputs independently of the code under test. The zero bytes are added as single
// characters, since a string literal converted to std::string would end at the first one.
TEST(Identifiers, KeyIDAndServerNameFollowTheirDerivation) {
  auto [b, s] = MustGenerate();
  std::string in = std::string("quarrix/key-id/v1") + '\0' + "Ed25519" + '\0' +
                   std::string(base::AsString(b.Keys[0].Bytes));
  // 32 hex digits are the first 16 bytes of the digest; the server name below keeps 24 digits, or
  // 12 bytes.
  EXPECT_EQ(b.Keys[0].KeyID,
            base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(in))).substr(0, 32));
  EXPECT_EQ(keyID("ML-DSA-65", b.Keys[1].Bytes), b.Keys[1].KeyID);

  std::string name_in = b.SubjectID + '\0' + b.Role + '\0' + b.DeviceInstanceID;
  std::string want =
      base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(name_in))).substr(0, 24) + ".admin." +
      std::string(kEndpointNameLabel) + ".invalid";
  EXPECT_EQ(EndpointServerName(b), want);

  Bundle other = b;  // namespace, keyset and keys do not enter the name
  other.Namespace = "elsewhere";
  other.KeysetID = "x";
  other.Keys.clear();
  EXPECT_EQ(EndpointServerName(other), want);
  // The role enters both the hash and the readable second label, so changing it changes the name
  // twice over.
  other.Role = "agent";
  EXPECT_NE(EndpointServerName(other), want);
}

// DNS limits a label to 63 characters, and a hyphen may not stand at either end. A label with a
// dot in it would fail the character check, as it would split in two.
TEST(Identifiers, LabelIsOneDNSLabel) {
  const std::string_view l = kEndpointNameLabel;
  ASSERT_FALSE(l.empty());
  EXPECT_LE(l.size(), 63u);
  EXPECT_EQ(l.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string_view::npos);
  EXPECT_NE(l.front(), '-');
  EXPECT_NE(l.back(), '-');
}

TEST(Identifiers, RandomID) {
  auto id = randomID(16);
  ASSERT_TRUE(id);
  EXPECT_TRUE(IsLowerHex(*id, 32));
}

// The final 1 asks for the dotted number even when OpenSSL knows a name, so known and private
// extensions compare alike.
std::string ExtOID(X509_EXTENSION* ext) {
  char buf[80];
  OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1);
  return buf;
}

TEST(Certificate, CarriesExactlyTheListedFields) {
  auto [b, s] = MustGenerate();
  auto cert = tls::cryptoutil::ParseCertificate(b.CertificateDER).value();
  X509* x = cert.get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(x)), EVP_PKEY_ED25519);
  // Equal subject and issuer names are the mark of a self-issued certificate.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  char cn[256], org[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(cn, "console-1");
  EXPECT_STREQ(org, "Quarrix endpoint");

  // One time object serves both comparisons; it is set again for the end of the window and then
  // freed.
  ASN1_TIME* nb = ASN1_TIME_new();
  ASN1_TIME_set(nb, b.NotBeforeUnix);
  EXPECT_EQ(ASN1_TIME_compare(nb, X509_get0_notBefore(x)), 0);
  ASN1_TIME_set(nb, b.NotAfterUnix);
  EXPECT_EQ(ASN1_TIME_compare(nb, X509_get0_notAfter(x)), 0);
  ASN1_TIME_free(nb);

  // The set shows which extensions are there but merges duplicates, so the count of 5 after it is
  // what rules out a repeated one.
  std::set<std::string> oids;
  for (int i = 0; i < X509_get_ext_count(x); ++i) oids.insert(ExtOID(X509_get_ext(x, i)));
  EXPECT_EQ(oids, (std::set<std::string>{"2.5.29.17", "2.5.29.15", "2.5.29.37", "2.5.29.19",
                                         "1.3.6.1.4.1.57264.1.1"}));
  EXPECT_EQ(X509_get_ext_count(x), 5);

  // Compares the whole mask, so an additional usage bit fails as surely as a missing one.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  // A null path length means that the certificate states no limit, not a limit of zero.
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  // The name is read with its explicit length, because an ASN.1 string may contain zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            EndpointServerName(b));
  GENERAL_NAMES_free(sans);

  // The bundle-core value is the raw digest, not wrapped in another DER type.
  int idx = X509_get_ext_by_OBJ(x, BundleCoreExtensionObject(), -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* core = X509_get_ext(x, idx);
  // Not critical, so general X.509 software can process the certificate without knowing this
  // extension.
  EXPECT_EQ(X509_EXTENSION_get_critical(core), 0);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(core);
  Digest want = b.CoreDigest().value();
  EXPECT_EQ(base::Bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v)),
            base::Bytes(want.begin(), want.end()));
}

// Checks that a valid record survives unchanged and that a broken one is refused in both
// directions.
TEST(Secrets, EncodeDecodeRoundTrip) {
  auto [b, s] = MustGenerate();
  auto enc = EncodeSecrets(s);
  ASSERT_TRUE(enc);
  auto dec = DecodeSecrets(*enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, s);

  Secrets broken = s.Clone();
  // One byte short: 31 instead of the 32 that ML-DSA-65 needs.
  broken.MLDSA65Seed.pop_back();
  auto refused = EncodeSecrets(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid or incomplete dual identity secret record");
  // EncodeSecrets refuses the record, so it is marshalled directly to reach the check on the
  // decoding side.
  EXPECT_FALSE(DecodeSecrets(codec::Marshal(broken).value()));
}

// The clone has its own buffers, so wiping it must leave the source usable.
TEST(Secrets, WipeEmptiesKeyMaterial) {
  auto [b, s] = MustGenerate();
  Secrets copy = s.Clone();
  copy.Wipe();
  EXPECT_TRUE(copy.Ed25519.empty());
  EXPECT_TRUE(copy.MLDSA65Seed.empty());
  EXPECT_EQ(s.Ed25519.size(), 64u);  // the original is untouched
}

// Covers move construction and move assignment. A source left with key bytes or a nonzero version
// would be a second, forgotten copy of the secret.
TEST(Secrets, MovedFromIsEmptyAndWipeOverwrites) {
  auto [b, s] = MustGenerate();
  ASSERT_TRUE(s.Validate());
  Secrets moved(std::move(s));
  Secrets assigned;
  assigned = std::move(moved);
  // The first was emptied by the constructor, the second by the assignment, so each kind of move
  // is checked.
  for (const Secrets* from : {&s, &moved}) {
    EXPECT_EQ(from->Version, 0);
    EXPECT_TRUE(from->Ed25519.empty() && from->MLDSA65Seed.empty() && from->CertificateDER.empty());
    EXPECT_FALSE(from->Validate());
  }
  EXPECT_TRUE(assigned.Validate());

  // The buffers are zeroed before they are given up, not just emptied.
  const uint8_t* seed = assigned.MLDSA65Seed.data();
  const size_t n = assigned.MLDSA65Seed.size();
  assigned.Wipe();
  ASSERT_GE(assigned.MLDSA65Seed.capacity(), n);  // still our allocation
  EXPECT_TRUE(std::all_of(seed, seed + n, [](uint8_t c) { return c == 0; }));
  EXPECT_FALSE(assigned.Validate());
}

TEST(DecodeBundle, RoundTripAndRefusals) {
  auto [b, s] = MustGenerate();
  base::Bytes enc = codec::Marshal(b).value();
  auto dec = DecodeBundle(enc, kNow);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, b);

  // The end of the window is exclusive: at exactly NotAfterUnix the bundle is already refused.
  auto late = DecodeBundle(enc, base::FromUnix(b.NotAfterUnix));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "identity bundle is outside its validity interval");

  // An extra key 12 fails in decoding, before validation.
  base::Bytes extra = enc;
  extra[0] = 0xac;  // map of 12
  extra.push_back(0x0c);
  extra.push_back(0x00);
  auto bad = DecodeBundle(extra, kNow);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode strict CBOR: ")) << bad.error().Message();
}

// The digests must depend on the decoded fields and not on the bytes received, or one identity
// could have several digests.
TEST(DecodeBundle, DigestIgnoresNonCanonicalInput) {
  auto [b, s] = MustGenerate();
  base::Bytes canon = codec::Marshal(b).value();
  ASSERT_EQ(canon[0], 0xab);  // map of 11
  ASSERT_EQ(canon[1], 0x01);  // key 1
  ASSERT_EQ(canon[2], 0x01);  // version 1
  // Key 1 moved to the end, its value in a longer head than needed.
  base::Bytes loose{0xab};
  loose.insert(loose.end(), canon.begin() + 3, canon.end());
  // In CBOR, 0x18 0x01 is the number 1 with its value in an extra byte, where the single byte 0x01
  // would do. The copy above skips the first three bytes: the map head, key 1 and its value.
  loose.insert(loose.end(), {0x01, 0x18, 0x01});
  ASSERT_NE(loose, canon);
  auto dec = DecodeBundle(loose, kNow);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->Digest().value(), b.Digest().value());
  EXPECT_EQ(dec->CoreDigest().value(), b.CoreDigest().value());
}

// Each decode is a fresh object, as each load of the secret is.
TEST(KeyCache, SameBytesReuseTheirKeysAndOtherBytesDeriveTheirOwn) {
  // Shared pointers are compared for identity, not content: the same pointer means the keys were
  // reused, a different one that they were derived separately.
  auto [b1, s1] = MustGenerate();
  auto [b2, s2] = MustGenerate();
  const base::Bytes one = EncodeSecrets(s1).value();
  const base::Bytes two = EncodeSecrets(s2).value();
  KeyCache cache;
  Secrets first = DecodeSecrets(one, &cache).value();
  Secrets again = DecodeSecrets(one, &cache).value();
  EXPECT_EQ(again.Checked.Get(), first.Checked.Get());  // nothing derived again
  // Decoding the same bytes without the cache derives its own keys, so the reuse above comes from
  // the cache and not from some other shared state.
  EXPECT_NE(DecodeSecrets(one).value().Checked.Get(), first.Checked.Get());
  EXPECT_TRUE(ValidateSecretsForBundle(b1, again));

  // A changed secret is noticed at once: its own keys, never the old ones.
  Secrets other = DecodeSecrets(two, &cache).value();
  EXPECT_NE(other.Checked.Get(), first.Checked.Get());
  EXPECT_TRUE(ValidateSecretsForBundle(b2, other));
  // Both records are valid alone, yet the second identity's secrets must not pass for the first
  // one's bundle.
  EXPECT_FALSE(ValidateSecretsForBundle(b1, other));
  Secrets mixed = DecodeSecrets(one).value();
  // Mixes the first identity's Ed25519 key and certificate with the second's seed. The record is
  // still valid by itself, so a new derivation must take place, and only the comparison with the
  // bundle exposes the mismatch.
  mixed.MLDSA65Seed = s2.MLDSA65Seed;
  ASSERT_TRUE(cache.Validate(mixed));
  EXPECT_NE(mixed.Checked.Get(), first.Checked.Get());
  EXPECT_FALSE(ValidateSecretsForBundle(b1, mixed));
  Secrets broken = DecodeSecrets(one).value();
  // Index 40 lies in the public half, which covers bytes 32 to 63.
  broken.Ed25519[40] ^= 1;  // the public half no longer matches the seed
  EXPECT_FALSE(cache.Validate(broken));

  // Cleared, the same bytes derive afresh.
  std::weak_ptr<const CheckedSecrets> kept = first.Checked.Get();
  cache.Clear();
  first.Wipe();
  again.Wipe();
  EXPECT_TRUE(kept.expired());
  // With the cache empty the keys are derived anew, and the result still matches the first bundle.
  Secrets later = DecodeSecrets(one, &cache).value();
  EXPECT_TRUE(ValidateSecretsForBundle(b1, later));
}

}  // namespace
}  // namespace quarrix::identity
