#include "internal/tls/cryptoutil/aesgcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::cryptoutil {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

base::Result<AES256GCM> AES256GCM::New(base::ByteView key) {
  if (key.size() != kKeySize) return base::Error("AES-256-GCM key must be 32 bytes");
  return AES256GCM(base::SecretBytes(key));
}

base::Result<base::Bytes> AES256GCM::Seal(base::ByteView nonce, base::ByteView plaintext,
                                          base::ByteView aad) const {
  if (nonce.size() != kNonceSize) return base::Error("AES-256-GCM nonce must be 12 bytes");
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return base::Error("AES-256-GCM input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(plaintext.size() + kTagSize);
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return OpenSSLError("AES-256-GCM seal");
  }
  return out;
}

base::Result<base::SecretBytes> AES256GCM::Open(base::ByteView nonce, base::ByteView sealed,
                                                base::ByteView aad) const {
  const base::Error failed("AES-256-GCM authentication failed");
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return failed;
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size())) return failed;
  const size_t length = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::SecretBytes out(length);
  base::Bytes tag(sealed.end() - kTagSize, sealed.end());
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (length > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(),
                                       static_cast<int>(length)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &n) != 1) {
    return failed;
  }
  return out;
}

}  // namespace quarrix::tls::cryptoutil
