// The log's Ed25519 key and the SHA-256 state that walks feed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::audit {

using Digest = std::array<uint8_t, 32>;

// One log's key pair, derived once from the stored 32-byte seed; the key
// objects are kept so that each entry costs one signature, not a derivation.
class SigningKey {
 public:
  static base::Result<std::unique_ptr<SigningKey>> FromSeed(base::ByteView seed);

  const base::Bytes& Public() const { return public_; }
  base::Result<base::Bytes> Sign(base::ByteView message) const;
  bool Verify(base::ByteView message, base::ByteView signature) const;

 private:
  SigningKey() = default;
  tls::cryptoutil::PKey sign_key_;
  tls::cryptoutil::PKey verify_key_;
  base::Bytes public_;
};

inline Digest Sha256(base::ByteView data) { return tls::cryptoutil::Sha256(data); }

// SHA-256 that also counts the bytes fed into it, and can tell the digest of
// a prefix without starting over.
class CountedDigest {
 public:
  CountedDigest();
  void Write(base::ByteView data);
  int64_t Count() const { return count_; }
  // The digest of what was written so far; writing may go on.
  Digest Peek() const;
  Digest Sum();

 private:
  tls::cryptoutil::MDCtx ctx_;
  int64_t count_ = 0;
};

}  // namespace quarrix::audit
