// AES-256-GCM with a 12-byte nonce and a 16-byte tag, for data sealed at
// rest under a key the caller keeps.
#pragma once

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace quarrix::tls::cryptoutil {

class AES256GCM {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // key must be 32 bytes.
  static base::Result<AES256GCM> New(base::ByteView key);

  // The ciphertext followed by the tag.
  base::Result<base::Bytes> Seal(base::ByteView nonce, base::ByteView plaintext,
                                 base::ByteView aad) const;
  // Fails when the tag does not authenticate ciphertext and aad.
  base::Result<base::SecretBytes> Open(base::ByteView nonce, base::ByteView sealed,
                                       base::ByteView aad) const;
  // The same over one buffer, so a large record needs no second copy: data
  // is encrypted where it lies and the tag written to tag; or data, sealed
  // under tag, is decrypted where it lies. On a failed Open data holds
  // nothing usable.
  base::Status SealInPlace(base::ByteView nonce, base::MutableByteView data, base::ByteView aad,
                           base::MutableByteView tag) const;
  base::Status OpenInPlace(base::ByteView nonce, base::MutableByteView data, base::ByteView tag,
                           base::ByteView aad) const;
  // Open's check alone for length bytes of fd from offset: they are read
  // and decrypted a piece at a time into a scratch buffer that is wiped,
  // so no whole plaintext is made or held. Fails, as Open does, when tag
  // does not authenticate them with aad, and when they cannot be read.
  base::Status AuthenticateFd(base::ByteView nonce, int fd, int64_t offset, int64_t length,
                              base::ByteView tag, base::ByteView aad) const;

 private:
  explicit AES256GCM(base::SecretBytes key) : key_(std::move(key)) {}
  base::SecretBytes key_;
};

}  // namespace quarrix::tls::cryptoutil
