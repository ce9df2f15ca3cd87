/*
 * Signs and verifies proofs that carry two signatures over the same context and message, one
 * Ed25519 and one ML-DSA-65. Signing first checks that the secrets belong to the bundle and then
 * uses the very keys that this check produced. Verifying needs just the signer's bundle and
 * accepts a proof only when both signatures hold. The two sides must build their input the same
 * way, so they share the length rule and the labelled Ed25519 input.
 */
#include "internal/identity/proof.h"

#include "internal/identity/checked.h"
#include "internal/identity/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

// Domain label of the Ed25519 half, NUL included (26 bytes).
constexpr std::string_view kEd25519ProofLabel{"Quarrix identity proof v1\0", 26};

// Both parts must be non-empty and within their limits. Signing and verifying apply the same rule,
// so an accepted length on one side is accepted on the other.
bool LengthsOK(std::string_view context, base::ByteView message) {
  return !context.empty() && context.size() <= kMaxProofContext && !message.empty() &&
         message.size() <= kMaxProofMessage;
}

// The Ed25519 call used here takes no context, so label and context are put in front of the
// message. The zero byte keeps context "ab" with message "c" apart from "a" with "bc". A 1-byte
// context and a 2-byte message give 26 + 1 + 1 + 2 = 30 bytes.
base::Bytes LabelledInput(std::string_view context, base::ByteView message) {
  base::Bytes in;
  in.reserve(kEd25519ProofLabel.size() + context.size() + 1 + message.size());
  in.insert(in.end(), kEd25519ProofLabel.begin(), kEd25519ProofLabel.end());
  in.insert(in.end(), context.begin(), context.end());
  in.push_back(0);
  in.insert(in.end(), message.begin(), message.end());
  return in;
}

}  // namespace

base::Result<tls::cryptoutil::PKey> mlDSAPrivateFromSeed(const Secrets& secrets) {
  return tls::cryptoutil::MLDSA65FromSeed(secrets.MLDSA65Seed);
}

namespace {

// Both checked halves, once the secrets are known to belong to the bundle.
struct Signer {
  // Shared ownership keeps the parsed keys alive while a signature is made, even if the bundle's
  // or the secrets' own memo is replaced meanwhile.
  std::shared_ptr<const CheckedBundle> bundle;
  std::shared_ptr<const CheckedSecrets> keys;
};

// Each record is checked by itself first, then the two are compared. The certificate and both
// public keys must agree, so secrets that are valid but belong to another identity are refused, as
// is a mix of two identities.
base::Result<Signer> checkSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  std::shared_ptr<const CheckedBundle> b = TRY(Check(bundle));
  std::shared_ptr<const CheckedSecrets> k = TRY(Check(secrets));
  if (!base::ConstantTimeEqual(secrets.CertificateDER, bundle.CertificateDER)) {
    return base::Error("secret certificate does not match identity bundle");
  }
  if (!base::ConstantTimeEqual(k->ed25519_public, b->classical.Bytes)) {
    return base::Error("Ed25519 private key does not match identity bundle");
  }
  if (!base::ConstantTimeEqual(k->mldsa65_public, b->pq.Bytes)) {
    return base::Error("ML-DSA-65 private key does not match identity bundle");
  }
  return Signer{std::move(b), std::move(k)};
}

}  // namespace

// Runs the same check as signing and drops the keys, leaving only the verdict.
base::Status ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  TRY(checkSecretsForBundle(bundle, secrets));
  return base::Ok();
}

base::Result<ProofSet> SignProof(const Bundle& signer, const Secrets& secrets,
                                 std::string_view context, base::ByteView message) {
  // The keys derived for the check are the ones that sign.
  const Signer keys = TRY(checkSecretsForBundle(signer, secrets));
  // Comes after the identity check, so with several faults the caller sees the identity error
  // first.
  if (!LengthsOK(context, message)) return base::Error("invalid proof context or message length");
  const PublicKey& ed = keys.bundle->classical;
  const PublicKey& pq = keys.bundle->pq;

  auto ed_sig =
      tls::cryptoutil::Ed25519Sign(keys.keys->ed25519.get(), LabelledInput(context, message));
  if (!ed_sig) return base::Errorf("sign Ed25519 proof: %w", ed_sig.error());
  // ML-DSA has a context parameter of its own, so the message goes in unlabelled here, unlike the
  // Ed25519 half.
  auto pq_sig =
      tls::cryptoutil::MLDSA65Sign(keys.keys->mldsa65.get(), message, base::AsBytes(context));
  if (!pq_sig) return base::Errorf("sign ML-DSA-65 proof: %w", pq_sig.error());

  ProofSet proof;
  proof.Policy = kProofPolicy;
  proof.Context = context;
  // Each signature names its algorithm and the key ID from the bundle, which is how the verifier
  // matches it to a key.
  proof.Signatures.push_back(
      Signature{std::string(kAlgorithmEd25519), ed.KeyID, std::move(*ed_sig)});
  proof.Signatures.push_back(
      Signature{std::string(kAlgorithmMLDSA65), pq.KeyID, std::move(*pq_sig)});
  return proof;
}

// The bundle's validity window is not looked at here; a caller that cares about expiry has to
// check it separately.
base::Status VerifyProof(const Bundle& signer, std::string_view context, base::ByteView message,
                         const ProofSet& proof) {
  if (!LengthsOK(context, message)) return base::Error("invalid proof context or message length");
  auto checked = Check(signer);
  if (!checked) return base::Errorf("invalid proof identity: %w", checked.error());
  // The count of exactly two matters for the loop below, which relies on it to require both
  // algorithms. The context must equal the caller's, so a proof made for one purpose is not
  // accepted for another.
  if (proof.Policy != kProofPolicy || proof.Context != context || proof.Signatures.size() != 2) {
    return base::Error("proof does not satisfy dual-required policy");
  }
  const CheckedBundle& b = **checked;
  const PublicKey& ed = b.classical;
  const PublicKey& pq = b.pq;

  bool ed_ok = false;
  bool pq_ok = false;
  for (const Signature& sig : proof.Signatures) {
    if (sig.Algorithm == kAlgorithmEd25519) {
      auto bad = [] { return base::Error("invalid Ed25519 proof"); };
      // A second Ed25519 signature is refused even if it is valid, since it would take the place
      // of the ML-DSA-65 one. Key ID and length are compared first, which spares the costlier
      // verification on an obvious mismatch.
      if (ed_ok || sig.KeyID != ed.KeyID ||
          sig.Bytes.size() != tls::cryptoutil::kEd25519SignatureSize) {
        return bad();
      }
      if (!tls::cryptoutil::Ed25519Verify(b.ed25519.get(), LabelledInput(context, message),
                                          sig.Bytes)) {
        return bad();
      }
      ed_ok = true;
    } else if (sig.Algorithm == kAlgorithmMLDSA65) {
      auto bad = [] { return base::Error("invalid ML-DSA-65 proof"); };
      // The same rule for the other half: one signature per algorithm, in either order.
      if (pq_ok || sig.KeyID != pq.KeyID ||
          sig.Bytes.size() != tls::cryptoutil::kMLDSA65SignatureSize) {
        return bad();
      }
      if (!tls::cryptoutil::MLDSA65Verify(b.mldsa65.get(), message, base::AsBytes(context),
                                          sig.Bytes)) {
        return bad();
      }
      pq_ok = true;
    } else {
      return base::Errorf("unsupported proof algorithm %q", sig.Algorithm);
    }
  }
  // Both halves have passed at this point: there were exactly two signatures, and a repeated,
  // unknown or failing one has already returned an error.
  return base::Ok();
}

}  // namespace quarrix::identity
