/*
 * Tests signing, verifying and secret checks against two generated admin identities, a and b,
 * which the whole suite shares. Sign makes a proof with a's keys; a test then alters a proof,
 * bundle or secrets, often with a part taken from b, and compares the error text. The texts differ
 * from check to check, so they also pin the order of the checks. Tests must edit copies, since
 * later tests use the same a and b.
 */
#include "internal/identity/proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/codec/codec.h"
#include "internal/identity/types.h"

namespace quarrix::identity {
namespace {

const base::WallTime kProofNow = base::FromUnix(1'800'000'000);
const std::string kCtx(kContextPairingRequest);
const base::Bytes kMsg = base::ToBytes("canonical request bytes");

struct Identity {
  Bundle bundle;
  Secrets secrets;
};

Identity Make(std::string_view subject, base::WallTime at = kProofNow,
              base::Duration validity = std::chrono::hours(24)) {
  auto r = Generate(subject, kRoleAdmin, "fleet", validity, at);
  EXPECT_TRUE(r) << r.error().Message();
  return {std::move(r->first), std::move(r->second)};
}

class ProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Identity(Make("console-a"));
    b_ = new Identity(Make("console-b"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  static ProofSet Sign(std::string_view ctx = kCtx, base::ByteView msg = kMsg) {
    auto p = SignProof(a_->bundle, a_->secrets, ctx, msg);
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }
  static Identity* a_;
  static Identity* b_;
};
Identity* ProofTest::a_;
Identity* ProofTest::b_;

TEST_F(ProofTest, SignedProofVerifies) {
  ProofSet p = Sign();
  EXPECT_EQ(p.Policy, "classical+pqc-required");
  EXPECT_EQ(p.Context, kCtx);
  ASSERT_EQ(p.Signatures.size(), 2u);
  // Ed25519 comes first and ML-DSA-65 second, as in the bundle's Keys; tests below rely on this
  // when they edit index 0 or 1.
  EXPECT_EQ(p.Signatures[0].Algorithm, "Ed25519");
  EXPECT_EQ(p.Signatures[0].KeyID, a_->bundle.Keys[0].KeyID);
  EXPECT_EQ(p.Signatures[0].Bytes.size(), 64u);
  EXPECT_EQ(p.Signatures[1].Algorithm, "ML-DSA-65");
  EXPECT_EQ(p.Signatures[1].KeyID, a_->bundle.Keys[1].KeyID);
  EXPECT_EQ(p.Signatures[1].Bytes.size(), 3309u);
  EXPECT_TRUE(VerifyProof(a_->bundle, kCtx, kMsg, p));

  // A proof survives its CBOR form.
  ProofSet back;
  ASSERT_TRUE(codec::Unmarshal(codec::Marshal(p).value(), back));
  EXPECT_TRUE(VerifyProof(a_->bundle, kCtx, kMsg, back));
}

// Each half covers exactly its documented input.
TEST_F(ProofTest, SignatureInputs) {
  ProofSet p = Sign();
  // The Ed25519 half signs one string: label, zero byte, context, zero byte, message. The zero
  // bytes are added as characters because a string literal would be cut off at the first one when
  // converted to std::string.
  base::Bytes labelled =
      base::ToBytes(std::string("Quarrix identity proof v1") + '\0' + kCtx + '\0');
  labelled.insert(labelled.end(), kMsg.begin(), kMsg.end());
  auto ed = tls::cryptoutil::Ed25519FromSeed(base::ByteView(a_->secrets.Ed25519).first(32)).value();
  EXPECT_EQ(tls::cryptoutil::Ed25519Sign(ed.get(), labelled).value(), p.Signatures[0].Bytes);

  // ML-DSA-65 signatures differ from run to run, so this half is verified rather than rebuilt. It
  // covers the bare message, with the context passed as the algorithm's own context parameter.
  auto pq = tls::cryptoutil::MLDSA65FromPublic(a_->bundle.Keys[1].Bytes).value();
  EXPECT_TRUE(
      tls::cryptoutil::MLDSA65Verify(pq.get(), kMsg, base::AsBytes(kCtx), p.Signatures[1].Bytes));
}

// The ML-DSA-65 signer mixes in fresh randomness, so two proofs of the same statement are unequal
// and can't be compared to find duplicates.
TEST_F(ProofTest, EdDeterministicMLDSAHedged) {
  ProofSet p1 = Sign();
  ProofSet p2 = Sign();
  EXPECT_EQ(p1.Signatures[0].Bytes, p2.Signatures[0].Bytes);
  EXPECT_NE(p1.Signatures[1].Bytes, p2.Signatures[1].Bytes);
  EXPECT_TRUE(VerifyProof(a_->bundle, kCtx, kMsg, p1));
  EXPECT_TRUE(VerifyProof(a_->bundle, kCtx, kMsg, p2));
}

// Both limits are inclusive: 128 context bytes and 32768 message bytes pass, while 129, 32769 and
// empty input fail.
TEST_F(ProofTest, LengthLimits) {
  const std::string bad = "invalid proof context or message length";
  const base::Bytes max_msg(kMaxProofMessage, 'm');
  const std::string max_ctx(kMaxProofContext, 'c');
  ProofSet p = Sign(max_ctx, max_msg);
  EXPECT_TRUE(VerifyProof(a_->bundle, max_ctx, max_msg, p));

  struct Case {
    std::string ctx;
    base::Bytes msg;
  } cases[] = {
      {std::string(kMaxProofContext + 1, 'c'), kMsg},
      {"", kMsg},
      {kCtx, base::Bytes(kMaxProofMessage + 1, 'm')},
      {kCtx, {}},
  };
  for (const Case& c : cases) {
    auto s = SignProof(a_->bundle, a_->secrets, c.ctx, c.msg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), bad);
    // p was signed for the longest context and fits none of these cases, so getting this text
    // rather than the policy error shows that lengths are checked first.
    auto v = VerifyProof(a_->bundle, c.ctx, c.msg, p);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), bad);
  }
  // The secrets are checked first.
  auto s = SignProof(a_->bundle, b_->secrets, "", kMsg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "secret certificate does not match identity bundle");
}

TEST_F(ProofTest, VerificationRefusals) {
  struct Case {
    const char* name;
    std::function<void(ProofSet&)> edit;
    std::string want;
    std::string ctx = kCtx;
    base::Bytes msg = kMsg;
  };
  const std::string policy = "proof does not satisfy dual-required policy";
  const std::string bad_ed = "invalid Ed25519 proof";
  const std::string bad_pq = "invalid ML-DSA-65 proof";
  const std::string other_ctx(kContextPairingResponse);
  // A wrong policy, context field or signature count gives the policy error. Rewriting the context
  // field to the expected one gets past that, but the signature still covers the old context and
  // fails. When both halves are broken, as with another message, the error names Ed25519, which
  // stands first. A repeated algorithm is refused under its own name although its first copy is
  // valid.
  const Case cases[] = {
      {"other expected context", [](ProofSet&) {}, policy, other_ctx},
      {"context rewritten", [&](ProofSet& p) { p.Context = other_ctx; }, bad_ed, other_ctx},
      {"policy", [](ProofSet& p) { p.Policy = "classical-only"; }, policy},
      {"third signature", [](ProofSet& p) { p.Signatures.push_back(p.Signatures[0]); }, policy},
      {"one signature", [](ProofSet& p) { p.Signatures.pop_back(); }, policy},
      {"two Ed25519", [](ProofSet& p) { p.Signatures[1] = p.Signatures[0]; }, bad_ed},
      {"two ML-DSA-65", [](ProofSet& p) { p.Signatures[0] = p.Signatures[1]; }, bad_pq},
      {"ML-DSA-65 3308 bytes", [](ProofSet& p) { p.Signatures[1].Bytes.pop_back(); }, bad_pq},
      {"ML-DSA-65 flipped", [](ProofSet& p) { p.Signatures[1].Bytes[100] ^= 1; }, bad_pq},
      {"ML-DSA-65 key id", [](ProofSet& p) { p.Signatures[1].KeyID = p.Signatures[0].KeyID; },
       bad_pq},
      {"Ed25519 flipped", [](ProofSet& p) { p.Signatures[0].Bytes[0] ^= 1; }, bad_ed},
      {"Ed25519 key id", [](ProofSet& p) { p.Signatures[0].KeyID = p.Signatures[1].KeyID; },
       bad_ed},
      {"Ed25519 65 bytes", [](ProofSet& p) { p.Signatures[0].Bytes.push_back(0); }, bad_ed},
      {"other message", [](ProofSet&) {}, bad_ed, kCtx, base::ToBytes("other")},
      {"lower-case algorithm", [](ProofSet& p) { p.Signatures[0].Algorithm = "ed25519"; },
       "unsupported proof algorithm \"ed25519\""},
  };
  const ProofSet good = Sign();
  for (const Case& c : cases) {
    ProofSet p = good;
    c.edit(p);
    auto st = VerifyProof(a_->bundle, c.ctx, c.msg, p);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

// The halves are told apart by their Algorithm field, so their position in the list carries no
// meaning.
TEST_F(ProofTest, SignaturesInEitherOrder) {
  ProofSet p = Sign();
  std::swap(p.Signatures[0], p.Signatures[1]);
  EXPECT_TRUE(VerifyProof(a_->bundle, kCtx, kMsg, p));
}

// The bundle is checked as well as the signatures: a's keys beside b's certificate are refused,
// although those keys did sign p.
TEST_F(ProofTest, SignerIdentityMustBeSound) {
  ProofSet p = Sign();
  Bundle mixed = a_->bundle;  // right keys, another's certificate
  mixed.CertificateDER = b_->bundle.CertificateDER;
  auto st = VerifyProof(mixed, kCtx, kMsg, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("invalid proof identity: ")) << st.error().Message();
  // Another identity's valid bundle does not verify a's proof.
  EXPECT_FALSE(VerifyProof(b_->bundle, kCtx, kMsg, p));
}

// Made for one hour, 72 hours before kProofNow, this identity ran out about 71 hours ago. A caller
// that cares about expiry must call Bundle::Validate with the time itself.
TEST_F(ProofTest, ExpiredIdentityStillSignsAndVerifies) {
  Identity old = Make("old", kProofNow - std::chrono::hours(72), std::chrono::hours(1));
  ASSERT_FALSE(old.bundle.Validate(kProofNow));
  EXPECT_TRUE(ValidateSecretsForBundle(old.bundle, old.secrets));
  auto p = SignProof(old.bundle, old.secrets, kCtx, kMsg);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(VerifyProof(old.bundle, kCtx, kMsg, *p));
}

// ValidateSecretsForBundle and SignProof must refuse each mismatch with the same text, so a caller
// that skips the first gets no proof from mixed-up secrets.
TEST_F(ProofTest, SecretsForBundle) {
  struct Case {
    const char* name;
    std::function<void(Bundle&, Secrets&)> edit;
    std::string want;
  };
  // The certificate is compared before the keys: b's complete secrets fail on the certificate, and
  // a key mismatch shows only when a's certificate is kept.
  const Case cases[] = {
      {"another identity's secrets", [](Bundle&, Secrets& s) { s = b_->secrets.Clone(); },
       "secret certificate does not match identity bundle"},
      {"another's seed, own certificate",
       [](Bundle&, Secrets& s) { s.MLDSA65Seed = b_->secrets.MLDSA65Seed; },
       "ML-DSA-65 private key does not match identity bundle"},
      {"another's Ed25519, own certificate",
       [](Bundle&, Secrets& s) { s.Ed25519 = b_->secrets.Ed25519; },
       "Ed25519 private key does not match identity bundle"},
      {"certificate one byte longer", [](Bundle&, Secrets& s) { s.CertificateDER.push_back(0); },
       "secret certificate does not match identity bundle"},
      {"bundle invalid", [](Bundle& b, Secrets&) { b.Version = 3; },
       "unsupported identity bundle version 3"},
      {"secrets incomplete", [](Bundle&, Secrets& s) { s.MLDSA65Seed.clear(); },
       "invalid or incomplete dual identity secret record"},
  };
  EXPECT_TRUE(ValidateSecretsForBundle(a_->bundle, a_->secrets));
  for (const Case& c : cases) {
    Bundle b = a_->bundle;
    // Clone hands on the memo of the last check, so the edit has to be noticed in spite of what
    // was accepted for a.
    Secrets s = a_->secrets.Clone();
    c.edit(b, s);
    auto st = ValidateSecretsForBundle(b, s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    auto signed_ = SignProof(b, s, kCtx, kMsg);
    ASSERT_FALSE(signed_) << c.name;
    EXPECT_EQ(signed_.error().Message(), c.want) << c.name;
  }
}

// Checks are remembered per identity; a later change to the same object
// must be checked afresh, and undoing it must pass again.
TEST_F(ProofTest, ChangesAfterACheckAreCheckedAgain) {
  Bundle b = a_->bundle;
  Secrets s = a_->secrets.Clone();
  const ProofSet p = Sign();
  ASSERT_TRUE(ValidateSecretsForBundle(b, s));
  ASSERT_TRUE(VerifyProof(b, kCtx, kMsg, p));

  // A foreign seed still derives a usable key, so Secrets::Validate would accept it; the mismatch
  // shows only against the bundle's public key.
  s.MLDSA65Seed = b_->secrets.MLDSA65Seed;
  EXPECT_FALSE(ValidateSecretsForBundle(b, s));
  EXPECT_FALSE(SignProof(b, s, kCtx, kMsg));
  s.MLDSA65Seed = a_->secrets.MLDSA65Seed;
  EXPECT_TRUE(ValidateSecretsForBundle(b, s));

  // The certificate carries the digest of all the other fields, so swapping one key breaks the
  // binding without touching the certificate.
  b.Keys[1] = b_->bundle.Keys[1];
  auto verified = VerifyProof(b, kCtx, kMsg, p);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Message(),
            "invalid proof identity: endpoint certificate is not bound to the complete identity "
            "core");
  EXPECT_FALSE(b.Validate(kZeroTime));
  b.Keys[1] = a_->bundle.Keys[1];
  EXPECT_TRUE(VerifyProof(b, kCtx, kMsg, p));

  // A new copy without a memo of its own, as every load decodes: what the
  // process remembers by certificate serves only the very same fields.
  Bundle copy = a_->bundle;
  copy.Checked.Set(nullptr);
  copy.Keys[1] = b_->bundle.Keys[1];
  EXPECT_FALSE(copy.Validate(kZeroTime));
  EXPECT_FALSE(VerifyProof(copy, kCtx, kMsg, p));
  copy.Keys[1] = a_->bundle.Keys[1];
  EXPECT_TRUE(copy.Validate(kZeroTime));

  // The validity window is looked at on every call, remembered or not.
  EXPECT_TRUE(b.Validate(kProofNow));
  // The identity was made at kProofNow for 24 hours, so 48 hours later is outside its window
  // though its fields have just passed.
  EXPECT_FALSE(b.Validate(kProofNow + std::chrono::hours(48)));
}

}  // namespace
}  // namespace quarrix::identity
