/*
 * Derives key bytes from a password by running OpenSSL's scrypt through its generic KDF interface.
 * The algorithm is fetched, a context is made from it, and the inputs and costs go in as one
 * parameter array with the derive call. Each failing step returns an OpenSSL error labelled
 * "scrypt".
 */
#include "internal/tls/cryptoutil/scrypt.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::tls::cryptoutil {
namespace {

using KDF = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KDFCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

}  // namespace

base::Result<base::SecretBytes> Scrypt(base::ByteView password, base::ByteView salt,
                                       const ScryptCost& cost, size_t out_len) {
  KDF kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr));
  if (!kdf) return OpenSSLError("scrypt");
  KDFCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpenSSLError("scrypt");
  // The parameter array stores pointers and not values, so these copies must live until
  // EVP_KDF_derive returns.
  uint64_t n = cost.n;
  uint32_t r = cost.r;
  uint32_t p = cost.p;
  uint64_t max_memory = cost.max_memory;
  // OpenSSL only reads these buffers; the casts drop a const its API lacks.
  auto* pass = const_cast<uint8_t*>(password.data());
  auto* s = const_cast<uint8_t*>(salt.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass, password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory),
      OSSL_PARAM_construct_end(),
  };
  base::SecretBytes out(out_len);
  // Costs that scrypt rejects, or that need more than max_memory, surface here as a return other
  // than 1.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return OpenSSLError("scrypt");
  }
  return out;
}

}  // namespace quarrix::tls::cryptoutil
