/*
 * Wraps OpenSSL calls for SHA-256, Ed25519, ML-DSA-65 and DER certificates so that callers deal in
 * owning pointers, byte buffers and base errors. Keys are loaded from a seed or public bytes, or
 * generated, then passed as EVP_PKEY to the sign and verify functions, which borrow them. Fallible
 * operations turn OpenSSL's error queue into their message through OpenSSLError, while the verify
 * functions empty the queue and answer just yes or no. Either way old entries do not leak into the
 * next message. The hasher has no error to return and aborts instead.
 */
#include "internal/tls/cryptoutil/cryptoutil.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace quarrix::tls::cryptoutil {

using base::Bytes;
using base::ByteView;
using base::Result;

base::Error OpenSSLError(std::string_view op) {
  std::string msg(op);
  bool first = true;
  // Takes the oldest entry first and removes it, until 0 says the queue is empty. Call this right
  // after the failure, before other OpenSSL calls add to the queue.
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    msg += first ? ": " : "; ";
    first = false;
    if (reason != nullptr) {
      msg += reason;
    } else {
      // Without a reason text the code is printed in OpenSSL's general form, cut to fit buf.
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      msg += buf;
    }
  }
  return base::Error(std::move(msg));
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // Only fails on allocation failure, which OpenSSL cannot recover from either.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) abort();
}

Sha256Hasher& Sha256Hasher::Update(ByteView part) {
  // An empty part leaves the digest as it is, and skipping it keeps a possibly null data pointer
  // away from OpenSSL.
  if (!part.empty() && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) != 1) abort();
  return *this;
}

// Ends the computation: the context is not set up again, so the hasher must not be updated or
// finished a second time.
Digest256 Sha256Hasher::Final() {
  Digest256 out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size()) abort();
  return out;
}

// The temporary hasher lives to the end of the full expression, so the reference Update returns is
// still valid for Final.
Digest256 Sha256(ByteView data) { return Sha256Hasher().Update(data).Final(); }

Result<PKey> Ed25519Generate() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return OpenSSLError("Ed25519 key generation");
  return key;
}

Result<PKey> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return base::Error("Ed25519 seed must be 32 bytes");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return OpenSSLError("load Ed25519 private key");
  return key;
}

Result<PKey> Ed25519FromPublic(ByteView pub) {
  if (pub.size() != kEd25519PublicKeySize)
    return base::Error("Ed25519 public key must be 32 bytes");
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return OpenSSLError("load Ed25519 public key");
  return key;
}

Result<Bytes> Ed25519Seed(EVP_PKEY* key) {
  Bytes seed(kEd25519SeedSize);
  // n goes in as the room in the buffer and comes back as the length written. On a mismatch the
  // buffer may already hold private bytes, so it is wiped before it is freed.
  size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(key, seed.data(), &n) != 1 || n != kEd25519SeedSize) {
    base::Cleanse(seed);
    return OpenSSLError("read Ed25519 private key");
  }
  return seed;
}

// The first call, with no buffer, asks for the length, so this works for both key kinds here: 32
// bytes for Ed25519, 1952 for ML-DSA-65.
Result<Bytes> RawPublicKey(EVP_PKEY* key) {
  size_t n = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &n) != 1) return OpenSSLError("read public key");
  Bytes out(n);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &n) != 1) return OpenSSLError("read public key");
  out.resize(n);
  return out;
}

// No digest is named because Ed25519 does its own hashing. It also needs the whole message at
// once, hence the one-shot EVP_DigestSign instead of updates.
Result<Bytes> Ed25519Sign(EVP_PKEY* key, ByteView message) {
  MDCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t n = sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return OpenSSLError("Ed25519 sign");
  }
  return sig;
}

// False covers a wrong signature, a signature of the wrong length and a failure inside OpenSSL
// alike.
bool Ed25519Verify(EVP_PKEY* pub, ByteView message, ByteView signature) {
  MDCtx ctx(EVP_MD_CTX_new());
  bool ok =
      ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pub, nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) == 1;
  // A rejected signature can leave entries in this thread's queue, which would otherwise turn up
  // in the message of a later, unrelated failure.
  ERR_clear_error();
  return ok;
}

Result<PKey> MLDSA65FromSeed(ByteView seed) {
  if (seed.size() != kMLDSA65SeedSize) return base::Error("ML-DSA-65 seed must be 32 bytes");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-65", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return OpenSSLError("ML-DSA-65 key context");
  // OSSL_PARAM wants a non-const pointer; the seed is only read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED,
                                        const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  // Stays null unless the derivation succeeds; the PKey made from it then becomes the owner.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1) {
    return OpenSSLError("derive ML-DSA-65 key from seed");
  }
  return PKey(raw);
}

Result<PKey> MLDSA65FromPublic(ByteView pub) {
  if (pub.size() != kMLDSA65PublicKeySize) {
    return base::Error("ML-DSA-65 public key must be 1952 bytes");
  }
  PKey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-65", nullptr, pub.data(), pub.size()));
  if (!key) return OpenSSLError("load ML-DSA-65 public key");
  return key;
}

namespace {

using SigPtr = std::unique_ptr<EVP_SIGNATURE, Deleter<EVP_SIGNATURE_free>>;

// Fetched once; EVP_SIGNATURE objects are immutable and shareable.
EVP_SIGNATURE* MLDSA65Algorithm() {
  // Initialization of a function's static is thread-safe, so concurrent first calls fetch once. A
  // failed fetch is kept as null, which is why both users test the result.
  static SigPtr alg(EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr));
  return alg.get();
}

}  // namespace

// The context string is bound into the signature, so MLDSA65Verify must be given the same one.
// Because signing is hedged, two signatures of one message differ; check them by verifying, not by
// comparing bytes.
Result<Bytes> MLDSA65Sign(EVP_PKEY* key, ByteView message, ByteView context) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING,
                                        const_cast<uint8_t*>(context.data()), context.size()),
      OSSL_PARAM_construct_end()};
  Bytes sig(kMLDSA65SignatureSize);
  size_t n = sig.size();
  if (!ctx || MLDSA65Algorithm() == nullptr ||
      EVP_PKEY_sign_message_init(ctx.get(), MLDSA65Algorithm(), params) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 ||
      n != kMLDSA65SignatureSize) {
    return OpenSSLError("ML-DSA-65 sign");
  }
  return sig;
}

// Mirrors MLDSA65Sign: the context goes in at initialization, the whole message in one call. As in
// Ed25519Verify, errors count as false and are cleared.
bool MLDSA65Verify(EVP_PKEY* pub, ByteView message, ByteView context, ByteView signature) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING,
                                        const_cast<uint8_t*>(context.data()), context.size()),
      OSSL_PARAM_construct_end()};
  bool ok = ctx && MLDSA65Algorithm() != nullptr &&
            EVP_PKEY_verify_message_init(ctx.get(), MLDSA65Algorithm(), params) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<X509Ptr> ParseCertificate(ByteView der) {
  const unsigned char* p = der.data();
  // d2i_X509 takes a long, so the size is checked before the cast.
  if (der.size() > LONG_MAX) return base::Error("certificate too large");
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("malformed certificate");
  // d2i_X509 moves p past what it parsed. With a 900-byte certificate in a 901-byte input, p stops
  // at 900 and the input is refused, so accepted bytes are exactly one certificate.
  if (p != der.data() + der.size()) return base::Error("trailing data after certificate");
  return cert;
}

Result<Bytes> CertificateDER(X509* cert) {
  // With a null output this only computes the length.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return OpenSSLError("encode certificate");
  Bytes out(static_cast<size_t>(n));
  // i2d_X509 advances the pointer it is given, so it gets a copy. A second length other than n
  // would mean that out is not filled as sized.
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != n) return OpenSSLError("encode certificate");
  return out;
}

}  // namespace quarrix::tls::cryptoutil
