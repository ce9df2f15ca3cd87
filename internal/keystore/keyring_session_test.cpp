// The platform store against a real Secret Service. This program is not run
// on its own: system_keyring_test.cpp starts it inside a private session bus
// with its own unlocked keyring daemon (InSession.*), or with a bus address
// that leads nowhere (NoSession.*).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/keystore/platform.h"

namespace quarrix::keystore {
namespace {

namespace ss = platform::secretservice;

// Runs a shell command, returning its standard output, or nullopt when it fails.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// Writes an item the way another program would, bypassing our access layer.
void PlantItem(std::string_view account, std::string_view data) {
  std::string cmd = "printf '%s' '" + std::string(data) +
                    "' | secret-tool store --label=planted service " +
                    std::string(kPlatformService) + " account " + std::string(account);
  ASSERT_TRUE(Shell(cmd)) << cmd;
}

std::optional<std::string> RawItem(std::string_view account) {
  return Shell("secret-tool lookup service " + std::string(kPlatformService) + " account " +
               std::string(account));
}

class InSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("QUARRIX_KEYRING_SESSION"), nullptr)
        << "run through quarrix_keystore_test, which provides the keyring";
  }
  PlatformStore store_;
};

TEST_F(InSession, PutGetDelete) {
  ASSERT_TRUE(store_.Put("roundtrip", base::Bytes{1, 2, 3}));
  // The item holds the unpadded Base64 text inside the marked item data.
  EXPECT_EQ(RawItem("roundtrip"),
            "quarrix-item-base64:" + base::Base64Encode(base::AsBytes("AQID")));
  auto got = store_.Get("roundtrip");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (base::Bytes{1, 2, 3}));
  ASSERT_TRUE(store_.Delete("roundtrip"));
  EXPECT_TRUE(base::Is(store_.Get("roundtrip").error(), ErrSecretNotFound));
  EXPECT_TRUE(base::Is(store_.Delete("roundtrip").error(), ErrSecretNotFound));
  EXPECT_EQ(store_.Get("roundtrip").error().Message(), "secret not found");
}

TEST_F(InSession, LargestSecret) {
  base::Bytes big(kMaxSecretSize);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(store_.Put("big", big));
  EXPECT_EQ(*store_.Get("big"), big);
  ASSERT_TRUE(store_.Delete("big"));
}

TEST_F(InSession, NeverReplacesAnItem) {
  ASSERT_TRUE(store_.Put("once", base::Bytes{1}));
  auto st = store_.Put("once", base::Bytes{2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "secret \"once\" already exists");
  EXPECT_EQ(*store_.Get("once"), base::Bytes{1});
  ASSERT_TRUE(store_.Delete("once"));
}

TEST_F(InSession, ReadsItemsWrittenByOtherTools) {
  struct Case {
    const char* data;
    std::optional<base::Bytes> value;  // nullopt: corrupt
  } cases[] = {
      {"AQID", base::Bytes{1, 2, 3}},
      {"  AQID\n", base::Bytes{1, 2, 3}},
      {"quarrix-item-hex:41514944", base::Bytes{1, 2, 3}},
      {"AQI=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    PlantItem("planted", c.data);
    auto got = store_.Get("planted");
    if (c.value) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "macOS Keychain item is corrupt");
    }
    ASSERT_TRUE(store_.Delete("planted"));
  }
}

// Two writers racing for one reference: at most one may succeed, and what
// stays is the value of the one that did.
TEST_F(InSession, RacingWritersLeaveOneValue) {
  for (int round = 0; round < 10; round++) {
    const std::string ref = "race-" + std::to_string(round);
    bool ok[2] = {false, false};
    {
      std::jthread a([&] { ok[0] = PlatformStore().Put(ref, base::Bytes{0xa}).has_value(); });
      std::jthread b([&] { ok[1] = PlatformStore().Put(ref, base::Bytes{0xb}).has_value(); });
    }
    ASSERT_FALSE(ok[0] && ok[1]) << "round " << round;
    auto got = store_.Get(ref);
    if (ok[0] || ok[1]) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, base::Bytes{static_cast<uint8_t>(ok[0] ? 0xa : 0xb)}) << "round " << round;
      ASSERT_TRUE(store_.Delete(ref));
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrSecretNotFound));
    }
  }
}

TEST(NoSession, EveryCallFailsClearly) {
  PlatformStore store;
  auto put = store.Put("k", base::Bytes{1});
  ASSERT_FALSE(put);
  EXPECT_TRUE(
      put.error().Message().starts_with("check macOS Keychain: secret service unavailable: "))
      << put.error().Message();
  EXPECT_TRUE(base::Is(put.error(), ss::ErrUnavailable));
  auto get = store.Get("k");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Message().starts_with(
      "read secret from macOS Keychain: secret service unavailable: "))
      << get.error().Message();
  EXPECT_FALSE(base::Is(get.error(), ErrSecretNotFound));
  auto del = store.Delete("k");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Message().starts_with(
      "delete secret from macOS Keychain: secret service unavailable: "))
      << del.error().Message();
}

}  // namespace
}  // namespace quarrix::keystore
