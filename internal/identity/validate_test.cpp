/*
 * Checks bundle and secret validation by starting from generated identities that pass and breaking
 * one thing at a time. The fixture generates two identities once for the whole suite, and tests
 * edit copies so the shared ones stay intact. Certificate faults are made by reissuing a
 * certificate from an altered template with the real key, which leaves the signature right and
 * isolates the rule under test. Messages are compared too, so the tests also pin which rule
 * answers first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/identity/certificate.h"
#include "internal/identity/steps.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {
namespace {

// A fixed moment, so that validity windows do not depend on the clock of the machine.
const base::WallTime kValidateNow = base::FromUnix(1'800'000'000);

class ValidateTest : public ::testing::Test {
 protected:
  // Runs once for the suite, not once per test. Both results are tested before they are
  // dereferenced.
  static void SetUpTestSuite() {
    auto a = Generate("device-7", kRoleAgent, "fleet", {}, kValidateNow);
    auto o = Generate("device-8", kRoleAgent, "fleet", {}, kValidateNow);
    ASSERT_TRUE(a && o);
    bundle_ = new Bundle(a->first);
    secrets_ = new Secrets(std::move(a->second));
    other_ = new Bundle(o->first);
  }
  static void TearDownTestSuite() {
    // If the setup stopped early these are still null, and deleting null does nothing.
    delete bundle_;
    delete secrets_;
    delete other_;
  }

  // A certificate for the bundle signed by its own key, from a template that
  // starts out right and is then bent by edit.
  static base::Bytes Reissue(const Bundle& b, std::function<void(CertificateTemplate&)> edit) {
    // The digest is taken from the bundle passed in, so a caller that changed a core field gets a
    // certificate fitting the changed bundle.
    Digest core = b.CoreDigest().value();
    CertificateTemplate t;
    t.serial = {1};
    t.common_name = b.SubjectID;
    t.dns_names = {EndpointServerName(b)};
    t.not_before_unix = b.NotBeforeUnix;
    t.not_after_unix = b.NotAfterUnix;
    // Held as a list so that an edit can remove the digest, shorten it or add a second one.
    t.core_digests = {base::Bytes(core.begin(), core.end())};
    // The edit comes before signing; the certificate therefore still verifies, and only the edited
    // part is wrong.
    edit(t);
    // The first 32 bytes of the stored Ed25519 secret are the seed. The key belongs to the shared
    // bundle, so the result fits only bundles that carry the same Ed25519 key.
    auto key =
        tls::cryptoutil::Ed25519FromSeed(base::ByteView(secrets_->Ed25519).first(32)).value();
    return CreateEndpointCertificate(t, key.get()).value();
  }

  // Static because the suite setup fills them before any test object exists. Tests must treat them
  // as read-only, or later tests would see the change.
  static Bundle* bundle_;
  static Secrets* secrets_;
  static Bundle* other_;
};
Bundle* ValidateTest::bundle_;
Secrets* ValidateTest::secrets_;
Bundle* ValidateTest::other_;

TEST_F(ValidateTest, GeneratedBundleIsValid) {
  EXPECT_TRUE(bundle_->Validate(kValidateNow));
  // A zero time leaves the window out. As the call above passed, this one is answered from the
  // remembered outcome.
  EXPECT_TRUE(bundle_->Validate(kZeroTime));
  // A reissued certificate with the same fields is just as good.
  Bundle b = *bundle_;
  b.CertificateDER = Reissue(b, [](CertificateTemplate&) {});
  EXPECT_TRUE(b.Validate(kValidateNow));
}

// Each case makes one edit to a good bundle and expects the message of the first rule that edit
// breaks. The generated bundle has its Ed25519 key at index 0 and its ML-DSA key at index 1, which
// the edits rely on.
TEST_F(ValidateTest, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Bundle&)> edit;
    std::string want;
    // Set where the end of the message comes from the certificate parser or the signature check,
    // so that only the beginning is compared.
    bool prefix = false;
  };
  const std::string ed_id = bundle_->Keys[0].KeyID;
  const Case cases[] = {
      {"version", [](Bundle& b) { b.Version = 2; }, "unsupported identity bundle version 2"},
      {"role capitalised", [](Bundle& b) { b.Role = "Agent"; }, "invalid identity role \"Agent\""},
      {"role empty", [](Bundle& b) { b.Role = ""; }, "invalid identity role \"\""},
      {"subject 129 bytes", [](Bundle& b) { b.SubjectID = std::string(129, 's'); },
       "invalid subject or namespace length"},
      {"namespace empty", [](Bundle& b) { b.Namespace = ""; },
       "invalid subject or namespace length"},
      {"instance empty", [](Bundle& b) { b.DeviceInstanceID = ""; },
       "missing device instance or keyset identity"},
      {"keyset empty", [](Bundle& b) { b.KeysetID = ""; },
       "missing device instance or keyset identity"},
      {"epoch 0", [](Bundle& b) { b.KeysetEpoch = 0; },
       "missing device instance or keyset identity"},
      {"three keys", [](Bundle& b) { b.Keys.push_back(b.Keys[0]); },
       "identity bundle must contain exactly two identity keys, got 3"},
      {"one key", [](Bundle& b) { b.Keys.pop_back(); },
       "identity bundle must contain exactly two identity keys, got 1"},
      {"Ed25519 key id uppercase",
       [&](Bundle& b) {
         // IDs are compared as exact text, so changing the case alone is enough to be refused.
         for (char& c : b.Keys[0].KeyID) c = static_cast<char>(toupper(c));
       },
       "invalid Ed25519 identity key"},
      {"Ed25519 key 33 bytes", [](Bundle& b) { b.Keys[0].Bytes.push_back(0); },
       "invalid Ed25519 identity key"},
      {"two ML-DSA keys", [](Bundle& b) { b.Keys[0] = b.Keys[1]; }, "invalid Ed25519 identity key"},
      {"Ed25519 other purpose", [](Bundle& b) { b.Keys[0].Purpose = "signing"; },
       "invalid Ed25519 identity key"},
      {"ML-DSA key short",
       [](Bundle& b) {
         b.Keys[1].Bytes.pop_back();
         // The ID is recomputed for the shortened key. Without this the case would fail on the ID
         // and say nothing about the size rule.
         b.Keys[1].KeyID = keyID("ML-DSA-65", b.Keys[1].Bytes);
       },
       "invalid ML-DSA-65 identity key"},
      {"ML-DSA key id of other key", [&](Bundle& b) { b.Keys[1].KeyID = ed_id; },
       "invalid ML-DSA-65 identity key"},
      {"empty window", [](Bundle& b) { b.NotAfterUnix = b.NotBeforeUnix; },
       "invalid identity validity interval"},
      {"certificate garbage",
       [](Bundle& b) {
         b.CertificateDER = {0x30, 0x03, 0x02, 0x01, 0x01};
       },
       "parse endpoint certificate: ", true},
      {"certificate trailing byte", [](Bundle& b) { b.CertificateDER.push_back(0); },
       "parse endpoint certificate: ", true},
      {"certificate signature broken", [](Bundle& b) { b.CertificateDER.back() ^= 1; },
       "endpoint certificate is not correctly self-signed: ", true},
      {"certificate not a CA",
       [](Bundle& b) {
         // The signature is still right here; the refusal comes from the missing CA flag and
         // shares its prefix with the broken signature above.
         b.CertificateDER = Reissue(b, [](CertificateTemplate& t) { t.ca = false; });
       },
       "endpoint certificate is not correctly self-signed: ", true},
      {"another identity's certificate",
       [&](Bundle& b) { b.CertificateDER = other_->CertificateDER; },
       "endpoint certificate public key does not match bundle Ed25519 key"},
      {"namespace changed", [](Bundle& b) { b.Namespace = "other"; },
       "endpoint certificate is not bound to the complete identity core"},
      {"subject changed", [](Bundle& b) { b.SubjectID = "device-9"; },
       "endpoint certificate is not bound to the complete identity core"},
      {"no bundle-core extension",
       [](Bundle& b) {
         b.CertificateDER = Reissue(b, [](CertificateTemplate& t) { t.core_digests.clear(); });
       },
       "endpoint certificate is not bound to the complete identity core"},
      {"bundle-core value 31 bytes",
       [](Bundle& b) {
         // Drops the last of the digest's 32 bytes, so a comparison of the common part alone would
         // wrongly accept it.
         b.CertificateDER =
             Reissue(b, [](CertificateTemplate& t) { t.core_digests[0].pop_back(); });
       },
       "endpoint certificate is not bound to the complete identity core"},
      {"bundle-core extension twice",
       [](Bundle& b) {
         // The second value equals the first, which shows that repetition itself is refused and
         // not just disagreement.
         b.CertificateDER = Reissue(
             b, [](CertificateTemplate& t) { t.core_digests.push_back(t.core_digests[0]); });
       },
       "duplicate bundle digest certificate extension"},
      {"common name differs",
       [](Bundle& b) {
         // The digest and signature still fit, so the check gets as far as the names before it
         // fails.
         b.CertificateDER = Reissue(b, [](CertificateTemplate& t) { t.common_name = "x"; });
       },
       "endpoint certificate subject does not match identity bundle"},
      {"two DNS names",
       [](Bundle& b) {
         // The right name is still first in the list; the number of names is what is wrong.
         b.CertificateDER =
             Reissue(b, [](CertificateTemplate& t) { t.dns_names.push_back("b.invalid"); });
       },
       "endpoint certificate subject does not match identity bundle"},
      {"DNS name of another instance",
       [&](Bundle& b) {
         b.CertificateDER = Reissue(b, [&](CertificateTemplate& t) {
           // The copy serves only to derive the other instance's name. The digest in the template
           // stays that of b, so the core check passes and the name check has to catch it.
           Bundle o = b;
           o.DeviceInstanceID = other_->DeviceInstanceID;
           t.dns_names = {EndpointServerName(o)};
         });
       },
       "endpoint certificate subject does not match identity bundle"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps edits apart. Cases that leave the certificate alone, such as the
    // changed namespace, also show that an outcome remembered for the good bundle is not reused
    // for other fields.
    Bundle b = *bundle_;
    c.edit(b);
    auto st = b.Validate(kValidateNow);
    // The message is read below, which needs a failed status, so an unexpected pass has to stop
    // the test here.
    ASSERT_FALSE(st) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(st.error().Message().starts_with(c.want))
          << c.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(ValidateTest, WindowIsHalfOpenAndSkippedAtZeroTime) {
  const Bundle& b = *bundle_;
  const std::string outside = "identity bundle is outside its validity interval";
  // Both edges are tried to the nanosecond: one nanosecond before the start fails and one before
  // the end passes. The first would pass if fractions were rounded up to the next second.
  struct Case {
    base::WallTime at;
    bool ok;
  } cases[] = {
      {base::FromUnix(b.NotBeforeUnix), true},
      {base::FromUnix(b.NotBeforeUnix - 1, 999'999'999), false},
      {base::FromUnix(b.NotAfterUnix - 1, 999'999'999), true},
      {base::FromUnix(b.NotAfterUnix), false},
      {kZeroTime, true},
  };
  for (const Case& c : cases) {
    auto st = b.Validate(c.at);
    EXPECT_EQ(st.has_value(), c.ok) << base::UnixSeconds(c.at);
    if (!st) {
      EXPECT_EQ(st.error().Message(), outside);
    }
  }
}

// The bundle was made 48 hours before the test's moment with a lifetime of one hour. The refusal
// must come from the time alone, and it must not stick: the same object passes when no time is
// given.
TEST_F(ValidateTest, ExpiredBundleIsSoundAtZeroTime) {
  auto old =
      Generate("old", kRoleAdmin, "fleet", std::chrono::hours(1), kValidateNow - std::chrono::hours(48));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->first.Validate(kValidateNow));
  EXPECT_TRUE(old->first.Validate(kZeroTime));
}

// Keys are found by algorithm and not by position, so the swapped record must still give the right
// key from each lookup.
TEST_F(ValidateTest, KeysInEitherOrder) {
  Bundle b = *bundle_;
  std::swap(b.Keys[0], b.Keys[1]);
  // The order is part of the core, so only the certificate of that core fits.
  b.CertificateDER = Reissue(b, [](CertificateTemplate&) {});
  EXPECT_TRUE(b.Validate(kValidateNow));
  EXPECT_EQ(b.ClassicalKey()->Algorithm, "Ed25519");
  EXPECT_EQ(b.PQKey()->Algorithm, "ML-DSA-65");
}

// Edits are made on a clone, as the secrets are shared by the suite and also sign the reissued
// certificates.
TEST_F(ValidateTest, SecretsRules) {
  struct Case {
    const char* name;
    std::function<void(Secrets&)> edit;
    std::string want;
  };
  const std::string incomplete = "invalid or incomplete dual identity secret record";
  const Case cases[] = {
      {"version 0", [](Secrets& s) { s.Version = 0; }, incomplete},
      {"Ed25519 63 bytes", [](Secrets& s) { s.Ed25519.pop_back(); }, incomplete},
      {"seed 31 bytes", [](Secrets& s) { s.MLDSA65Seed.pop_back(); }, incomplete},
      {"no certificate", [](Secrets& s) { s.CertificateDER.clear(); }, incomplete},
      {"public half not of the seed", [](Secrets& s) { s.Ed25519[40] ^= 1; },
       "Ed25519 secret record is internally inconsistent"},
      {"seed changed", [](Secrets& s) { s.Ed25519[0] ^= 1; },
       "Ed25519 secret record is internally inconsistent"},
  };
  // The untouched record must pass, or the failures below would prove nothing about the edits.
  EXPECT_TRUE(secrets_->Validate());
  // The Ed25519 secret is 64 bytes, seed first and public half after it. Index 0 is in the seed
  // and index 40 in the public half, so flipping a bit at either one breaks the pair while the
  // length stays right.
  for (const Case& c : cases) {
    Secrets s = secrets_->Clone();
    c.edit(s);
    auto st = s.Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarrix::identity
