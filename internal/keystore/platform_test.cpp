/*
 * Tests PlatformStore against an in-memory fake keyring. Secrets go in through the store and the
 * fake shows the text that was kept, or the fake is given text or errors first and the store's
 * answer is checked. The fixture holds the fake and the store on one shared pointer, so both sides
 * see the same items.
 */
#include "internal/keystore/platform.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/platform/secretservice/fake_keyring.h"

namespace quarrix::keystore {
namespace {

namespace ss = platform::secretservice;

class PlatformStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initializer copies this pointer.
  std::shared_ptr<ss::FakeKeyring> keyring_ = std::make_shared<ss::FakeKeyring>();
  PlatformStore store_{keyring_};
};

TEST_F(PlatformStoreTest, StoresUnpaddedBase64UnderTheServiceAndReference) {
  ASSERT_TRUE(store_.Put("identity-1", base::Bytes{1, 2, 3}));
  EXPECT_EQ(keyring_->Text(kPlatformService, "identity-1"), "AQID");
  EXPECT_EQ(*store_.Get("identity-1"), (base::Bytes{1, 2, 3}));
  ASSERT_TRUE(store_.Put("two", base::Bytes{0xff, 0xee}));
  // The bits of ff ee split into 111111, 111110 and 1110 padded with two zeros: 63, 62 and 56,
  // which are '/', '+' and '4'.
  EXPECT_EQ(keyring_->Text(kPlatformService, "two"), "/+4");
  ASSERT_TRUE(store_.Delete("identity-1"));
  EXPECT_TRUE(base::Is(store_.Get("identity-1").error(), ErrSecretNotFound));
}

TEST_F(PlatformStoreTest, NeverReplacesAnItem) {
  ASSERT_TRUE(store_.Put("k", base::Bytes{1}));
  auto st = store_.Put("k", base::Bytes{2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "secret \"k\" already exists");
  EXPECT_EQ(keyring_->Text(kPlatformService, "k"), "AQ");
  // Still one, because the second Put returns after its lookup and never reaches the keyring's
  // Store.
  EXPECT_EQ(keyring_->Stores(), 1);
}

TEST_F(PlatformStoreTest, MissingSecret) {
  auto got = store_.Get("absent");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrSecretNotFound));
  EXPECT_EQ(got.error().Message(), "secret not found");
  auto del = store_.Delete("absent");
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::Is(del.error(), ErrSecretNotFound));
}

TEST_F(PlatformStoreTest, ItemsThatAreNotUnpaddedBase64AreCorrupt) {
  // Two texts with padding, a lone character whose six bits cannot fill a byte, then a character
  // outside the alphabet and a space inside the text.
  for (std::string_view text : {"AQI=", "AQ==", "A", "AQ!D", "AQ ID"}) {
    keyring_->Plant(kPlatformService, "k", text);
    auto got = store_.Get("k");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), "macOS Keychain item is corrupt") << text;
  }
  // Empty text decodes to zero bytes and is returned as a value, although Put would refuse to
  // write one.
  keyring_->Plant(kPlatformService, "k", "");
  EXPECT_EQ(store_.Get("k")->size(), 0u) << "no size check on read";
}

TEST_F(PlatformStoreTest, ArgumentsAreCheckedBeforeTheKeyring) {
  // With the keyring failing, an argument error in the result shows that the check came first.
  keyring_->FailAll(base::Error("must not be reached"));
  EXPECT_EQ(store_.Put("a/b", base::Bytes{1}).error().Message(),
            "invalid character '/' in secret reference");
  EXPECT_EQ(store_.Get("").error().Message(), "invalid secret reference length");
  EXPECT_EQ(store_.Delete(std::string(129, 'a')).error().Message(),
            "invalid secret reference length");
  // The sizes just outside the accepted range: 0 and 65,537.
  for (size_t n : {size_t{0}, kMaxSecretSize + 1}) {
    EXPECT_EQ(store_.Put("k", base::Bytes(n, 1)).error().Message(), "invalid secret size");
  }
}

TEST_F(PlatformStoreTest, KeyringFailuresAreWrapped) {
  const base::Error cause("secret service unavailable: no bus");
  // Lookup still works here, so Put gets as far as storing. Under FailAll below it already stops
  // at its lookup, hence the other prefix.
  keyring_->FailStore(cause);
  auto st = store_.Put("k", base::Bytes{1});
  EXPECT_EQ(st.error().Message(),
            "store secret in macOS Keychain: secret service unavailable: no bus");
  // The wrapped error must still match its cause, not just repeat its text.
  EXPECT_TRUE(base::Is(st.error(), cause));

  keyring_->FailAll(cause);
  EXPECT_EQ(store_.Put("k", base::Bytes{1}).error().Message(),
            "check macOS Keychain: secret service unavailable: no bus");
  EXPECT_EQ(store_.Get("k").error().Message(),
            "read secret from macOS Keychain: secret service unavailable: no bus");
  EXPECT_EQ(store_.Delete("k").error().Message(),
            "delete secret from macOS Keychain: secret service unavailable: no bus");
}

}  // namespace
}  // namespace quarrix::keystore
