/*
 * Turns a stored seed into an Ed25519 key pair that signs and verifies, and keeps a running
 * SHA-256 with a byte count. Both rest on OpenSSL objects held for the owner's lifetime. A digest
 * is started by its constructor, fed by writes and closed once.
 */
#include "internal/audit/signing.h"

#include <openssl/evp.h>

namespace quarrix::audit {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() is paid per init.
const EVP_MD* Sha256MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

base::Result<std::unique_ptr<SigningKey>> SigningKey::FromSeed(base::ByteView seed) {
  std::unique_ptr<SigningKey> key(new SigningKey());
  key->sign_key_ = TRY(tls::cryptoutil::Ed25519FromSeed(seed));
  // Order matters: the public bytes come from the signing key, and the verifying key from those
  // bytes.
  key->public_ = TRY(tls::cryptoutil::RawPublicKey(key->sign_key_.get()));
  key->verify_key_ = TRY(tls::cryptoutil::Ed25519FromPublic(key->public_));
  return key;
}

base::Result<base::Bytes> SigningKey::Sign(base::ByteView message) const {
  return tls::cryptoutil::Ed25519Sign(sign_key_.get(), message);
}

bool SigningKey::Verify(base::ByteView message, base::ByteView signature) const {
  return tls::cryptoutil::Ed25519Verify(verify_key_.get(), message, signature);
}

CountedDigest::CountedDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), Sha256MD(), nullptr);
}

void CountedDigest::Write(base::ByteView data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  count_ += static_cast<int64_t>(data.size());
}

Digest CountedDigest::Peek() const {
  Digest out{};
  // Finalizing ends a context, so a copy is finalized and ctx_ can take more data.
  tls::cryptoutil::MDCtx copy(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (copy && EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) == 1) {
    EVP_DigestFinal_ex(copy.get(), out.data(), &len);
  }
  return out;
}

// Finalizes ctx_ itself, so no Write or Peek may follow.
Digest CountedDigest::Sum() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
  return out;
}

}  // namespace quarrix::audit
