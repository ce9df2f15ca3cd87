/*
 * Checks the scrypt wrapper against published answers and against its own memory limit. The known
 * answers cover both a high p with a small n and the reverse, under a limit of 32 MiB.
 */
#include "internal/tls/cryptoutil/scrypt.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace quarrix::tls::cryptoutil {
namespace {

// RFC 7914, section 12: the second and third test vectors.
TEST(Scrypt, KnownAnswers) {
  struct Case {
    std::string password, salt;
    ScryptCost cost;
    std::string want;
  };
  const Case cases[] = {
      {"password", "NaCl", {1024, 8, 16, 32 << 20},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1, 32 << 20},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    auto key = Scrypt(base::AsBytes(c.password), base::AsBytes(c.salt), c.cost, 64);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(base::HexEncode(*key), c.want) << c.password;
  }
}

// A cost above the memory limit is refused, not run.
TEST(Scrypt, MemoryLimitRefuses) {
  // scrypt needs about 128 * n * r bytes: 128 * 16384 * 8 is 16 MiB, well over the 1 MiB allowed
  // here, while the same cost passes above under 32 MiB.
  auto key = Scrypt(base::AsBytes("password"), base::AsBytes("NaCl"), {16384, 8, 1, 1 << 20}, 32);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Message().starts_with("scrypt")) << key.error().Message();
}

}  // namespace
}  // namespace quarrix::tls::cryptoutil
