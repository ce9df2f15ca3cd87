#include "internal/tls/cryptoutil/aesgcm.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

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

// A file of a prefix, then a sealed text that spans several of the pieces
// it is read in: authentic as written, not when a byte, the length, the
// additional data or the tag is off, nor when the file ends early.
TEST(AES256GCM, AuthenticateFd) {
  auto aead = AES256GCM::New(base::Bytes(32, 5));
  ASSERT_TRUE(aead);
  const base::Bytes nonce(12, 9), aad = {'i', 'd'};
  base::Bytes plain(200 * 1024 + 3);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7);
  const base::Bytes sealed = *aead->Seal(nonce, plain, aad);
  const size_t length = plain.size();
  const base::ByteView tag = base::ByteView(sealed).subspan(length);
  FILE* f = ::tmpfile();
  ASSERT_NE(f, nullptr);
  const int fd = ::fileno(f);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, sealed.data(), sealed.size(), 4), static_cast<ssize_t>(sealed.size()));
  const int64_t n = static_cast<int64_t>(length);

  EXPECT_TRUE(aead->AuthenticateFd(nonce, fd, 4, n, tag, aad));
  EXPECT_FALSE(aead->AuthenticateFd(nonce, fd, 4, n, tag, {}));
  EXPECT_FALSE(aead->AuthenticateFd(nonce, fd, 4, n - 1, tag, aad));
  EXPECT_FALSE(aead->AuthenticateFd(nonce, fd, 4, n + 100, tag, aad));  // past the end
  base::Bytes bad(tag.begin(), tag.end());
  bad[15] ^= 1;
  EXPECT_FALSE(aead->AuthenticateFd(nonce, fd, 4, n, bad, aad));
  const uint8_t flipped = static_cast<uint8_t>(sealed[100 * 1024] ^ 1);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, 4 + 100 * 1024), 1);
  EXPECT_FALSE(aead->AuthenticateFd(nonce, fd, 4, n, tag, aad));
  ::fclose(f);
}

}  // namespace
}  // namespace quarrix::tls::cryptoutil
