#include "internal/tls/cryptoutil/aesgcm.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace quarrix::tls::cryptoutil {
namespace {

// The published GCM test vectors for a 256-bit zero key and zero nonce.
TEST(AES256GCM, KnownAnswersAndAuthentication) {
  const base::Bytes key(32, 0), nonce(12, 0), block(16, 0);
  auto aead = AES256GCM::New(key);
  ASSERT_TRUE(aead);
  EXPECT_EQ(base::HexEncode(*aead->Seal(nonce, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  auto sealed = aead->Seal(nonce, block, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(base::HexEncode(*sealed),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const base::Bytes aad = {'a', 'd'};
  base::Bytes withAAD = *aead->Seal(nonce, block, aad);
  auto opened = aead->Open(nonce, withAAD, aad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == base::ByteView(block));
  EXPECT_FALSE(aead->Open(nonce, withAAD, {}));  // other additional data
  withAAD[3] ^= 1;
  EXPECT_FALSE(aead->Open(nonce, withAAD, aad));
  EXPECT_FALSE(aead->Open(nonce, base::Bytes(15, 0), {}));  // shorter than the tag
  EXPECT_FALSE(AES256GCM::New(base::Bytes(31, 0)));

  // In place: the same bytes as Seal, and Open's checks.
  const base::Bytes plain = {'h', 'i', 's', 't', 'o', 'r', 'y', '!', '0', '1', '2', '3',
                             '4', '5', '6', '7', '8'};
  const base::Bytes expected = *aead->Seal(nonce, plain, aad);
  base::Bytes data = plain, tag(16);
  ASSERT_TRUE(aead->SealInPlace(nonce, data, aad, tag));
  data.insert(data.end(), tag.begin(), tag.end());
  EXPECT_EQ(data, expected);
  data.resize(plain.size());
  EXPECT_FALSE(aead->OpenInPlace(nonce, data, tag, {}));
  data.assign(expected.begin(), expected.end() - 16);
  tag[0] ^= 1;
  EXPECT_FALSE(aead->OpenInPlace(nonce, data, tag, aad));
  tag[0] ^= 1;
  data.assign(expected.begin(), expected.end() - 16);
  ASSERT_TRUE(aead->OpenInPlace(nonce, data, tag, aad));
  EXPECT_EQ(data, plain);
}

}  // namespace
}  // namespace quarrix::tls::cryptoutil
