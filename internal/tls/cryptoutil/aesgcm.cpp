/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP calls, and can check a sealed range
 * of a file without keeping its plaintext. Seal and SealInPlace both end in sealInto, Open and
 * OpenInPlace in openInto; the pairs differ in who provides the buffer and where the tag lies.
 * AuthenticateFd runs the same decryption steps itself, because its input arrives in pieces. An
 * object holds just the key, and each operation makes its own cipher context. The caller supplies
 * the nonce and must not use one twice under the same key, which would break GCM's secrecy and its
 * authentication.
 */
#include "internal/tls/cryptoutil/aesgcm.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::cryptoutil {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// EVP takes lengths as int, so a larger size would be changed by the casts below.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// in and out are the same buffer or do not overlap.
base::Status sealInto(const uint8_t* key, base::ByteView nonce, base::ByteView in, uint8_t* out,
                      base::ByteView aad, base::MutableByteView tag) {
  // EVP gets bare pointers for nonce and tag and would read 12 bytes and write 16 whatever their
  // real sizes, so both are checked first.
  if (nonce.size() != AES256GCM::kNonceSize) {
    return base::Error("AES-256-GCM nonce must be 12 bytes");
  }
  if (tag.size() != AES256GCM::kTagSize) return base::Error("AES-256-GCM tag must be 16 bytes");
  if (!fitsInt(in.size()) || !fitsInt(aad.size())) return base::Error("AES-256-GCM input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // GCM fixes this order: key and nonce, additional data (marked by a null output), text, final,
  // and only then the tag. The final step yields no bytes in GCM, so lending it the tag buffer is
  // harmless.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), tag.data(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES256GCM::kTagSize, tag.data()) != 1) {
    return OpenSSLError("AES-256-GCM seal");
  }
  return base::Ok();
}

// in and out are the same buffer or do not overlap.
base::Status openInto(const uint8_t* key, base::ByteView nonce, base::ByteView in, uint8_t* out,
                      base::ByteView tag, base::ByteView aad) {
  // Wrong sizes, a failed setup and a wrong tag all give this one error, so a caller cannot tell
  // them apart.
  const base::Error failed("AES-256-GCM authentication failed");
  if (nonce.size() != AES256GCM::kNonceSize || tag.size() != AES256GCM::kTagSize) return failed;
  if (!fitsInt(in.size()) || !fitsInt(aad.size())) return failed;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  uint8_t expected[AES256GCM::kTagSize];
  // The control call takes a non-const pointer, hence the copy.
  std::copy(tag.begin(), tag.end(), expected);
  uint8_t rest[AES256GCM::kTagSize];
  int n = 0;
  // Plaintext is written to out before the final step compares the tag, so out must not be used
  // unless this returns Ok. rest only gives that step a place to point to.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!in.empty() &&
       EVP_DecryptUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES256GCM::kTagSize, expected) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1) {
    return failed;
  }
  return base::Ok();
}

}  // namespace

base::Result<AES256GCM> AES256GCM::New(base::ByteView key) {
  if (key.size() != kKeySize) return base::Error("AES-256-GCM key must be 32 bytes");
  return AES256GCM(base::SecretBytes(key));
}

base::Result<base::Bytes> AES256GCM::Seal(base::ByteView nonce, base::ByteView plaintext,
                                          base::ByteView aad) const {
  base::Bytes out(plaintext.size() + kTagSize);
  base::MutableByteView all(out);
  // For 17 bytes of plaintext out has 33: the ciphertext fills the first 17 and subspan(17) is the
  // 16-byte tag.
  TRY(sealInto(key_.data(), nonce, plaintext, out.data(), aad, all.subspan(plaintext.size())));
  return out;
}

base::Status AES256GCM::SealInPlace(base::ByteView nonce, base::MutableByteView data,
                                    base::ByteView aad, base::MutableByteView tag) const {
  return sealInto(key_.data(), nonce, data, data.data(), aad, tag);
}

base::Result<base::SecretBytes> AES256GCM::Open(base::ByteView nonce, base::ByteView sealed,
                                                base::ByteView aad) const {
  // Checked before the subtraction, which would wrap for a shorter input: 15 - 16 becomes a huge
  // size_t. For 33 bytes length is 17.
  if (sealed.size() < kTagSize) return base::Error("AES-256-GCM authentication failed");
  const size_t length = sealed.size() - kTagSize;
  base::SecretBytes out(length);
  TRY(openInto(key_.data(), nonce, sealed.first(length), out.data(), sealed.subspan(length), aad));
  return out;
}

base::Status AES256GCM::OpenInPlace(base::ByteView nonce, base::MutableByteView data,
                                    base::ByteView tag, base::ByteView aad) const {
  return openInto(key_.data(), nonce, data, data.data(), tag, aad);
}

// length needs no fitsInt check, as at most 64 KiB goes to EVP at a time. pread leaves the
// descriptor's own offset alone. A failed read is reported as such, apart from a failed
// authentication.
base::Status AES256GCM::AuthenticateFd(base::ByteView nonce, int fd, int64_t offset,
                                       int64_t length, base::ByteView tag,
                                       base::ByteView aad) const {
  const base::Error failed("AES-256-GCM authentication failed");
  if (nonce.size() != kNonceSize || tag.size() != kTagSize || offset < 0 || length < 0 ||
      !fitsInt(aad.size())) {
    return failed;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                                 nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return failed;
  }
  // Small enough to stay in the cache between the read and the decryption.
  base::SecretBytes piece(64 * 1024);
  // For 204803 bytes and full reads the pieces are three of 65536 and one of 8195. A short read is
  // fine too: GCM accepts pieces of varying length, and done grows by what was really read.
  for (int64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, piece.size()));
    const ssize_t got = ::pread(fd, piece.data(), want, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Errorf("read: %w", base::ErrnoError(errno));
    if (got == 0) return failed;  // shorter than said
    if (EVP_DecryptUpdate(ctx.get(), piece.data(), &n, piece.data(), static_cast<int>(got)) != 1) {
      return failed;
    }
    done += got;
  }
  uint8_t expected[kTagSize];
  std::copy(tag.begin(), tag.end(), expected);
  uint8_t rest[kTagSize];
  // The verdict falls only here, after the last byte; a change in the first piece goes unnoticed
  // until this step.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, expected) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1) {
    return failed;
  }
  return base::Ok();
}

}  // namespace quarrix::tls::cryptoutil
