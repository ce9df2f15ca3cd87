/*
 * Runs ValidateJSON on fixed and generated texts and compares its verdict, and for refusals the
 * exact message. Nested and Members build texts that sit on the depth and member limits or one
 * step past them. The expected messages come from two layers: the validator's own checks, and the
 * tokenizer's errors, which pass through it unchanged. The last two tests fix the order of checks
 * where one input breaks two rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/bytes.h"
#include "internal/codec/codec.h"

namespace quarrix::codec {
namespace {

base::Status Check(std::string_view text) { return ValidateJSON(base::AsBytes(text)); }

// Nested(2, "1") gives [[1]]. The outermost array is at depth 0, so inner is read at a depth equal
// to arrays.
std::string Nested(int arrays, std::string_view inner) {
  return std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']');
}

// An object of n members named m0, m1, ...
std::string Members(int n) {
  std::string s = "{";
  for (int i = 0; i < n; i++) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + "0";
  return s + "}";
}

TEST(ValidateJSON, Accepts) {
  // Nested(16, "1") puts the number at depth 16, the deepest allowed. Nested(17, "") passes too:
  // its innermost array is at depth 16 and, being empty, has no value at 17.
  const std::string cases[] = {
      R"({"a":[1,2]})",
      R"({"a":null})",
      "  \"x\"\n",
      "123456789012345678901234567890e999999",  // numbers are never converted
      "-0.0e-0",
      Members(128),
      Nested(16, "1"),
      Nested(17, ""),
      R"({"a":{"name":1},"b":{"name":2}})",  // names are per object
      R"({"\u00e9":1,"e":2})",
  };
  for (const auto& c : cases) {
    auto s = Check(c);
    EXPECT_TRUE(s) << c.substr(0, 80) << ": " << s.error().Message();
  }
}

// The limit of 128 applies to object members; array elements are not counted.
TEST(ValidateJSON, LongArray) {
  std::string s = "[0";
  for (int i = 1; i < 10000; i++) s += ",0";
  s += "]";
  EXPECT_TRUE(Check(s));
}

TEST(ValidateJSON, Refusals) {
  // A text cut off after "[1" gets the validator's message because its loop stops at the end of
  // input, while "[1,]" still has something to read and so gets the tokenizer's. In "01" the 0 is
  // a complete value and the 1 is left over.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]\xff", "JSON must be valid UTF-8"},
      {"\"\xed\xa0\x80\"", "JSON must be valid UTF-8"},
      {R"({"Name":1,"name":2})", "duplicate JSON member"},
      {R"({"a":1,"a":2})", "duplicate JSON member"},
      {"{\"K\":1,\"\u212a\":2}", "duplicate JSON member"},  // Kelvin sign folds to k
      {"{\"\u03a3\":1,\"\u03c2\":2}", "duplicate JSON member"},
      {"{\"A\":1,\"\\u0061\":2}", "duplicate JSON member"},  // compared decoded
      {Members(129), "JSON object exceeds member limit"},
      {"[][]", "JSON must contain exactly one value"},
      {"{}x", "JSON must contain exactly one value"},
      {"1 2", "JSON must contain exactly one value"},
      {"01", "JSON must contain exactly one value"},
      {Nested(17, "1"), "JSON nesting exceeds limit"},
      {Nested(17, "{}"), "JSON nesting exceeds limit"},
      {"[1", "invalid JSON array"},
      {"[1}", "invalid JSON array"},
      {"[", "invalid JSON array"},
      {R"({"a":1])", "invalid JSON object"},
      {R"({"a":1)", "invalid JSON object"},
      {"", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {"[NaN]", "invalid character 'N' looking for beginning of value at offset 1"},
  };
  for (const auto& [in, want] : cases) {
    auto s = Check(in);
    ASSERT_FALSE(s) << in.substr(0, 80);
    EXPECT_EQ(s.error().Message(), want) << in.substr(0, 80);
  }
}

// The added name is the 129th member and also folds to m0, so it breaks both rules; the duplicate
// must be the one reported.
TEST(ValidateJSON, DuplicateCheckedBeforeMemberCount) {
  std::string s = Members(128);
  s.insert(s.size() - 1, R"(,"M0":1)");
  auto st = Check(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate JSON member");
}

TEST(ValidateJSON, DepthCheckedBeforeReading) {
  // The value at depth 17 is refused even though it is malformed.
  auto st = Check(std::string(17, '[') + "?");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "JSON nesting exceeds limit");
}

}  // namespace
}  // namespace quarrix::codec
