/*
 * Computes bundle digests, finds signing keys, and checks, moves, wipes and decodes private
 * records. DecodeSecrets leads through the size rules to the derivation of both key pairs. The
 * derived keys are remembered in the record's memo and, if the caller gives one, in a KeyCache.
 * Both are matched by a fingerprint of the exact fields, so an edited record is derived again.
 */
#include "internal/identity/types.h"

#include "internal/codec/codec.h"
#include "internal/identity/checked.h"
#include "internal/identity/keycache.h"
#include "internal/identity/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

Digest HashOf(const base::Bytes& encoded) { return tls::cryptoutil::Sha256(encoded); }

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
  // The memo keeps the bundle it was made for, so after an edit the comparison fails and the
  // digest is computed anew.
  if (auto c = Checked.Get(); c && c->value == *this) return c->core_digest;
  // The certificate carries this digest, so it cannot be part of it.
  return HashOf(TRY(codec::Marshal(base::Projection<Bundle, &Bundle::CertificateDER>{*this})));
}

base::Result<Digest> Bundle::Digest() const {
  if (auto c = Checked.Get(); c && c->value == *this) return c->digest;
  return HashOf(TRY(codec::Marshal(*this)));
}

std::optional<PublicKey> Bundle::ClassicalKey() const {
  return FindKey(Keys, kFamilyClassical, kAlgorithmEd25519);
}

std::optional<PublicKey> Bundle::PQKey() const {
  return FindKey(Keys, kFamilyPostQuantum, kAlgorithmMLDSA65);
}

Secrets::Secrets(Secrets&& o) noexcept
    : Version(o.Version),
      Ed25519(std::move(o.Ed25519)),
      MLDSA65Seed(std::move(o.MLDSA65Seed)),
      CertificateDER(std::move(o.CertificateDER)) {
  Checked.Set(o.Checked.Get());
  o.Wipe();
}

Secrets& Secrets::operator=(Secrets&& o) noexcept {
  if (this != &o) {
    // The old keys must be overwritten before the moves below release their buffers. Without the
    // self-assignment test this would erase the value being assigned.
    Wipe();
    Version = o.Version;
    Ed25519 = std::move(o.Ed25519);
    MLDSA65Seed = std::move(o.MLDSA65Seed);
    CertificateDER = std::move(o.CertificateDER);
    Checked.Set(o.Checked.Get());
    o.Wipe();
  }
  return *this;
}

Secrets Secrets::Clone() const {
  Secrets s;
  s.Version = Version;
  s.Ed25519 = Ed25519;
  s.MLDSA65Seed = MLDSA65Seed;
  s.CertificateDER = CertificateDER;
  // The derived keys are shared, the bytes are not: wiping either holder leaves the other usable.
  s.Checked.Set(Checked.Get());
  return s;
}

void Secrets::Wipe() {
  // Calling clear() alone would only set the size and leave the key bytes in memory.
  base::Cleanse(Ed25519);
  base::Cleanse(MLDSA65Seed);
  Version = 0;
  Ed25519.clear();
  MLDSA65Seed.clear();
  CertificateDER.clear();
  Checked.Set(nullptr);
}

namespace {

// Names the exact fields a check passed, without keeping a copy of them.
Digest Fingerprint(const Secrets& s) {
  tls::cryptoutil::Sha256Hasher h;
  // Each part goes in after its length, so bytes can't shift between neighbours: "ab" and "c" hash
  // differently from "a" and "bc".
  auto part = [&h](base::ByteView b) {
    const uint64_t n = b.size();
    h.Update(base::ByteView(reinterpret_cast<const uint8_t*>(&n), sizeof n)).Update(b);
  };
  h.UpdateByte(static_cast<uint8_t>(s.Version >> 8)).UpdateByte(static_cast<uint8_t>(s.Version));
  part(s.Ed25519);
  part(s.MLDSA65Seed);
  part(s.CertificateDER);
  return h.Final();
}

// Check relies on these sizes when it splits Ed25519 at byte 32; wiped secrets, at version 0, are
// refused here too.
base::Status ValidateFields(const Secrets& s) {
  if (s.Version != 1 || s.Ed25519.size() != 64 || s.MLDSA65Seed.size() != 32 ||
      s.CertificateDER.empty()) {
    return base::Error("invalid or incomplete dual identity secret record");
  }
  return base::Ok();
}

base::Error Inconsistent() {
  return base::Error("Ed25519 secret record is internally inconsistent");
}

}  // namespace

base::Result<std::shared_ptr<const CheckedSecrets>> Check(const Secrets& secrets) {
  TRY(ValidateFields(secrets));
  const Digest fingerprint = Fingerprint(secrets);
  if (auto c = secrets.Checked.Get(); c && c->fingerprint == fingerprint) return c;

  auto checked = std::make_shared<CheckedSecrets>();
  checked->fingerprint = fingerprint;
  auto key = tls::cryptoutil::Ed25519FromSeed(base::ByteView(secrets.Ed25519).first(32));
  if (!key) return Inconsistent();
  auto pub = tls::cryptoutil::RawPublicKey(key->get());
  // The stored public half must be the one the seed yields.
  if (!pub || !base::ConstantTimeEqual(*pub, base::ByteView(secrets.Ed25519).subspan(32))) {
    return Inconsistent();
  }
  checked->ed25519 = std::move(*key);
  checked->ed25519_public = std::move(*pub);
  auto pq_mismatch = [] {
    return base::Error("ML-DSA-65 private key does not match identity bundle");
  };
  // The record holds no ML-DSA-65 public key to compare with, so only a failed derivation is an
  // error here.
  auto pq = tls::cryptoutil::MLDSA65FromSeed(secrets.MLDSA65Seed);
  if (!pq) return pq_mismatch();
  auto pq_pub = tls::cryptoutil::RawPublicKey(pq->get());
  if (!pq_pub) return pq_mismatch();
  checked->mldsa65 = std::move(*pq);
  checked->mldsa65_public = std::move(*pq_pub);
  std::shared_ptr<const CheckedSecrets> out = std::move(checked);
  // Set last, so a failed check leaves the earlier memo in place.
  secrets.Checked.Set(out);
  return out;
}

base::Status Secrets::Validate() const {
  TRY(Check(*this));
  return base::Ok();
}

base::Status KeyCache::Validate(const Secrets& secrets) {
  TRY(ValidateFields(secrets));
  const Digest fingerprint = Fingerprint(secrets);
  {
    std::lock_guard lk(mu_);
    for (const auto& [digest, keys] : keys_) {
      if (base::ConstantTimeEqual(digest, fingerprint)) {
        secrets.Checked.Set(keys);
        return base::Ok();
      }
    }
  }
  std::shared_ptr<const CheckedSecrets> checked = TRY(Check(secrets));
  std::lock_guard lk(mu_);
  // The entry added first goes first; a hit doesn't move an entry back.
  if (keys_.size() >= kMaxEntries) keys_.pop_front();
  keys_.emplace_back(fingerprint, std::move(checked));
  return base::Ok();
}

void KeyCache::Clear() {
  // Declared outside the locked block, so the cache's references are dropped after mu_ is
  // released.
  std::deque<std::pair<Digest, std::shared_ptr<const CheckedSecrets>>> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(keys_);
  }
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

base::Result<Secrets> DecodeSecrets(base::ByteView data, KeyCache* cache) {
  Secrets s;
  TRY(codec::Unmarshal(data, s));
  if (cache != nullptr) {
    TRY(cache->Validate(s));
  } else {
    TRY(s.Validate());
  }
  // Either branch has left the derived keys in the memo, and moving s carries them to the caller.
  // On the failing paths the destructor wipes what was decoded.
  return s;
}

}  // namespace quarrix::identity
