/*
 * Checks ValidateRef on references at and just past its limits, and the exact message for each
 * refusal. Length is tested before characters, and the first bad character is the one reported.
 */
#include "internal/keystore/store.h"

#include <gtest/gtest.h>

#include <string>

namespace quarrix::keystore {
namespace {

TEST(ValidateRef, AcceptsTheAllowedAlphabet) {
  // Two dots pass because only length and alphabet are checked; 128 characters is the longest
  // reference allowed.
  for (std::string ref : {std::string("identity-0123456789abcdef0123456789abcdef"),
                          std::string("Az09._-"), std::string(".."), std::string(128, 'x')}) {
    EXPECT_TRUE(ValidateRef(ref)) << ref;
  }
}

TEST(ValidateRef, RefusesWithTheOffendingCharacter) {
  // The length given with the embedded NUL keeps the string from ending there. The bytes c0 af
  // decode to 0x2f, below the two-byte minimum of 0x80, so they are reported as the replacement
  // character.
  struct Case {
    std::string ref;
    std::string message;
  } cases[] = {
      {"", "invalid secret reference length"},
      {std::string(129, 'a'), "invalid secret reference length"},
      {"a/b", "invalid character '/' in secret reference"},
      {"a b", "invalid character ' ' in secret reference"},
      {"a'b", "invalid character '\\'' in secret reference"},
      {"a\"b", "invalid character '\"' in secret reference"},
      {"a\nb", "invalid character '\\n' in secret reference"},
      {std::string("a\0b", 3), "invalid character '\\x00' in secret reference"},
      {"caf\xc3\xa9", "invalid character '\xc3\xa9' in secret reference"},
      {"key\xe2\x82\xac", "invalid character '\xe2\x82\xac' in secret reference"},
      {"bad\xff", "invalid character '\xef\xbf\xbd' in secret reference"},
      {"over\xc0\xaflong", "invalid character '\xef\xbf\xbd' in secret reference"},
  };
  for (const auto& c : cases) {
    auto st = ValidateRef(c.ref);
    ASSERT_FALSE(st) << c.ref;
    EXPECT_EQ(st.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace quarrix::keystore
