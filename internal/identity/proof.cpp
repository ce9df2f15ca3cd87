#include "internal/identity/proof.h"

#include "internal/platform/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

// Domain label of the Ed25519 half, NUL included (26 bytes).
constexpr std::string_view kEd25519ProofLabel{"Quarrix identity proof v1\0", 26};

bool LengthsOK(std::string_view context, base::ByteView message) {
  return !context.empty() && context.size() <= kMaxProofContext && !message.empty() &&
         message.size() <= kMaxProofMessage;
}

base::Bytes LabelledInput(std::string_view context, base::ByteView message) {
  base::Bytes in;
  in.reserve(kEd25519ProofLabel.size() + context.size() + 1 + message.size());
  in.insert(in.end(), kEd25519ProofLabel.begin(), kEd25519ProofLabel.end());
  in.insert(in.end(), context.begin(), context.end());
  in.push_back(0);
  in.insert(in.end(), message.begin(), message.end());
  return in;
}

base::Result<cryptoutil::PKey> Ed25519Private(const Secrets& s) {
  return cryptoutil::Ed25519FromSeed(base::ByteView(s.Ed25519).first(cryptoutil::kEd25519SeedSize));
}

}  // namespace

base::Result<cryptoutil::PKey> mlDSAPrivateFromSeed(const Secrets& secrets) {
  return cryptoutil::MLDSA65FromSeed(secrets.MLDSA65Seed);
}

namespace {

// Both private keys, once the secrets are known to belong to the bundle.
struct PrivateKeys {
  cryptoutil::PKey ed;
  cryptoutil::PKey pq;
};

base::Result<PrivateKeys> checkSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  TRY(bundle.Validate(kZeroTime));
  TRY(secrets.Validate());
  if (!base::ConstantTimeEqual(secrets.CertificateDER, bundle.CertificateDER)) {
    return base::Error("secret certificate does not match identity bundle");
  }
  // Validate guarantees both keys exist with their exact sizes.
  const PublicKey ed = *bundle.ClassicalKey();
  const PublicKey pq = *bundle.PQKey();

  auto ed_mismatch = [] {
    return base::Error("Ed25519 private key does not match identity bundle");
  };
  auto ed_key = Ed25519Private(secrets);
  if (!ed_key) return ed_mismatch();
  auto ed_pub = cryptoutil::RawPublicKey(ed_key->get());
  if (!ed_pub || !base::ConstantTimeEqual(*ed_pub, ed.Bytes)) return ed_mismatch();

  auto pq_mismatch = [] {
    return base::Error("ML-DSA-65 private key does not match identity bundle");
  };
  auto pq_key = mlDSAPrivateFromSeed(secrets);
  if (!pq_key) return pq_mismatch();
  auto pq_pub = cryptoutil::RawPublicKey(pq_key->get());
  if (!pq_pub || !base::ConstantTimeEqual(*pq_pub, pq.Bytes)) return pq_mismatch();
  return PrivateKeys{std::move(*ed_key), std::move(*pq_key)};
}

}  // namespace

base::Status ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  TRY(checkSecretsForBundle(bundle, secrets));
  return base::Ok();
}

base::Result<ProofSet> SignProof(const Bundle& signer, const Secrets& secrets,
                                 std::string_view context, base::ByteView message) {
  // The keys derived for the check are the ones that sign.
  PrivateKeys keys = TRY(checkSecretsForBundle(signer, secrets));
  if (!LengthsOK(context, message)) return base::Error("invalid proof context or message length");
  const PublicKey ed = *signer.ClassicalKey();
  const PublicKey pq = *signer.PQKey();

  auto ed_sig = cryptoutil::Ed25519Sign(keys.ed.get(), LabelledInput(context, message));
  if (!ed_sig) return base::Errorf("sign Ed25519 proof: %w", ed_sig.error());
  auto pq_sig = cryptoutil::MLDSA65Sign(keys.pq.get(), message, base::AsBytes(context));
  if (!pq_sig) return base::Errorf("sign ML-DSA-65 proof: %w", pq_sig.error());

  ProofSet proof;
  proof.Policy = kProofPolicy;
  proof.Context = context;
  proof.Signatures.push_back(
      Signature{std::string(kAlgorithmEd25519), ed.KeyID, std::move(*ed_sig)});
  proof.Signatures.push_back(
      Signature{std::string(kAlgorithmMLDSA65), pq.KeyID, std::move(*pq_sig)});
  return proof;
}

base::Status VerifyProof(const Bundle& signer, std::string_view context, base::ByteView message,
                         const ProofSet& proof) {
  if (!LengthsOK(context, message)) return base::Error("invalid proof context or message length");
  if (auto st = signer.Validate(kZeroTime); !st) {
    return base::Errorf("invalid proof identity: %w", st.error());
  }
  if (proof.Policy != kProofPolicy || proof.Context != context || proof.Signatures.size() != 2) {
    return base::Error("proof does not satisfy dual-required policy");
  }
  const PublicKey ed = *signer.ClassicalKey();
  const PublicKey pq = *signer.PQKey();

  bool ed_ok = false;
  bool pq_ok = false;
  for (const Signature& sig : proof.Signatures) {
    if (sig.Algorithm == kAlgorithmEd25519) {
      auto bad = [] { return base::Error("invalid Ed25519 proof"); };
      if (ed_ok || sig.KeyID != ed.KeyID || sig.Bytes.size() != cryptoutil::kEd25519SignatureSize) {
        return bad();
      }
      auto pub = cryptoutil::Ed25519FromPublic(ed.Bytes);
      if (!pub ||
          !cryptoutil::Ed25519Verify(pub->get(), LabelledInput(context, message), sig.Bytes)) {
        return bad();
      }
      ed_ok = true;
    } else if (sig.Algorithm == kAlgorithmMLDSA65) {
      auto bad = [] { return base::Error("invalid ML-DSA-65 proof"); };
      if (pq_ok || sig.KeyID != pq.KeyID || sig.Bytes.size() != cryptoutil::kMLDSA65SignatureSize) {
        return bad();
      }
      auto pub = cryptoutil::MLDSA65FromPublic(pq.Bytes);
      if (!pub ||
          !cryptoutil::MLDSA65Verify(pub->get(), message, base::AsBytes(context), sig.Bytes)) {
        return bad();
      }
      pq_ok = true;
    } else {
      return base::Errorf("unsupported proof algorithm %q", sig.Algorithm);
    }
  }
  return base::Ok();
}

}  // namespace quarrix::identity
