// scrypt (RFC 7914) through OpenSSL's key derivation, for keys derived from
// passwords.
#pragma once

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace quarrix::tls::cryptoutil {

struct ScryptCost {
  uint64_t n = 0;  // a power of two
  uint32_t r = 0;
  uint32_t p = 0;
  // The most working memory the derivation may take; OpenSSL refuses a cost
  // that needs more.
  uint64_t max_memory = 0;
};

// out_len bytes derived from password and salt.
base::Result<base::SecretBytes> Scrypt(base::ByteView password, base::ByteView salt,
                                       const ScryptCost& cost, size_t out_len);

}  // namespace quarrix::tls::cryptoutil
