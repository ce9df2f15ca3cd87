// Thin OpenSSL helpers shared by identity, TLS and audit signing: owning
// pointers, SHA-256, Ed25519 and ML-DSA-65. Keys are EVP_PKEYs; raw private
// bytes only pass through here and are cleansed after use.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::tls::cryptoutil {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// "op: reason[; reason...]" from this thread's OpenSSL error queue, which it
// empties. Just "op" when the queue holds nothing.
base::Error OpenSSLError(std::string_view op);

using Digest256 = std::array<uint8_t, 32>;
Digest256 Sha256(base::ByteView data);
// SHA-256 over several parts, fed in order.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher& Update(base::ByteView part);
  Sha256Hasher& Update(std::string_view part) { return Update(base::AsBytes(part)); }
  Sha256Hasher& UpdateByte(uint8_t b) { return Update(base::ByteView(&b, 1)); }
  Digest256 Final();

 private:
  MDCtx ctx_;
};

// SHA-256 of an open file's first limit bytes (all of it when limit is
// negative), read from its start in bounded chunks with pread, so the
// descriptor's offset stays where it was. Lives here rather than in base,
// which links no cryptography.
base::Result<Digest256> HashFd(int fd, int64_t limit = -1);
// SHA-256 of the regular file at path. Without follow_symlink a link at the
// final name is refused with base::ErrSymlink; anything but a regular file
// with base::ErrNotRegular.
base::Result<Digest256> HashFile(std::string_view path, bool follow_symlink);

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

base::Result<PKey> Ed25519Generate();
base::Result<PKey> Ed25519FromSeed(base::ByteView seed);
base::Result<PKey> Ed25519FromPublic(base::ByteView pub);
// The 32-byte seed of a private key; the caller cleanses it.
base::Result<base::Bytes> Ed25519Seed(EVP_PKEY* key);
base::Result<base::Bytes> RawPublicKey(EVP_PKEY* key);
// Pure Ed25519 (RFC 8032, no pre-hash, no context).
base::Result<base::Bytes> Ed25519Sign(EVP_PKEY* key, base::ByteView message);
bool Ed25519Verify(EVP_PKEY* pub, base::ByteView message, base::ByteView signature);

inline constexpr size_t kMLDSA65SeedSize = 32;
inline constexpr size_t kMLDSA65PublicKeySize = 1952;
inline constexpr size_t kMLDSA65SignatureSize = 3309;

// FIPS 204 KeyGen from the 32-byte seed.
base::Result<PKey> MLDSA65FromSeed(base::ByteView seed);
base::Result<PKey> MLDSA65FromPublic(base::ByteView pub);
// Pure (not pre-hashed) and hedged; context is the FIPS 204 context string.
base::Result<base::Bytes> MLDSA65Sign(EVP_PKEY* key, base::ByteView message,
                                      base::ByteView context);
bool MLDSA65Verify(EVP_PKEY* pub, base::ByteView message, base::ByteView context,
                   base::ByteView signature);

// DER helpers.
base::Result<X509Ptr> ParseCertificate(base::ByteView der);  // refuses trailing bytes
base::Result<base::Bytes> CertificateDER(X509* cert);

}  // namespace quarrix::tls::cryptoutil
