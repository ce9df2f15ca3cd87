/*
 * Checks JSON text handling beneath the record layer: splitting input into tokens, parsing it into
 * JsonValue, writing strings and doubles, indenting, and comparing names without regard to case.
 * Most tests are tables of input and exact expected output, so a change in wording, offsets or
 * number format shows up as a failed row. JsonTokenizer is stateful and is driven call by call,
 * whereas ParseJSON takes a whole text and demands a single value. Strings get extra loops that
 * shift one special byte through every position, because the scanners work on blocks of bytes.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json_fold.h"

namespace quarrix::base {
namespace {

using Type = JsonToken::Type;

// The message is compared whole, including the offset, so each row fixes which byte gets the
// blame.
struct SyntaxCase {
  std::string input;
  std::string message;
};

TEST(JsonTokenizer, SyntaxErrorsNameCharacterAndOffset) {
  // Input that simply stops gets this message without an offset, whatever was being read at the
  // time.
  const std::string kEnd = "unexpected end of JSON input";
  // Offsets are zero-based byte positions of the first byte that cannot continue the text. In [01]
  // the 0 is already a complete number, so the 1 at offset 2 is blamed as something following an
  // element. The row with a zero byte passes its length of 4, since the string would otherwise end
  // at that byte. A leading byte order mark is not skipped.
  const SyntaxCase cases[] = {
      {"", kEnd},
      {" \n\t ", kEnd},
      {"[", kEnd},
      {"{\"a\":", kEnd},
      {"\"abc", kEnd},
      {"\"\\u12", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e+", kEnd},
      {"tru", kEnd},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair at offset 6"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"{}x", "invalid character 'x' after top-level value at offset 2"},
      {"[] []", "invalid character '[' after top-level value at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"-Infinity", "invalid character 'I' in numeric literal at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"// c\n1", "invalid character '/' looking for beginning of value at offset 0"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"\"a\tb\"", "invalid character '\\t' in string literal at offset 2"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal at offset 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().Message(), c.message) << c.input;
    // Callers can recognize a syntax error by its kind, without matching on the message.
    EXPECT_TRUE(Is(v.error(), ErrJSONSyntax)) << c.input;
  }
}

// The input has a second value, 7, after the first one ends. The tokenizer goes on to read it, so
// refusing trailing values is left to callers such as ParseJSON.
TEST(JsonTokenizer, TokenStream) {
  JsonTokenizer tok(R"( {"a" : [1.5e3, "x", true, false, null, {}]} 7 )");
  // Commas and colons produce no tokens of their own. The end token can be read repeatedly, so
  // calling Next() again at the end is not an error.
  const Type want[] = {Type::kBeginObject, Type::kName,      Type::kBeginArray, Type::kNumber,
                       Type::kString,      Type::kTrue,      Type::kFalse,      Type::kNull,
                       Type::kBeginObject, Type::kEndObject, Type::kEndArray,   Type::kEndObject,
                       Type::kNumber,      Type::kEnd,       Type::kEnd};
  std::vector<std::string> texts;
  for (Type t : want) {
    auto got = tok.Next();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, t);
    // Only names, strings and numbers carry text here; brackets and literals are told apart by
    // type alone.
    if (!got->text.empty()) texts.push_back(got->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "1.5e3", "x", "7"}));
}

// Peek() skips whitespace and returns the next byte without consuming it, or -1 at the end. It
// does report commas, which Next() then passes over silently.
TEST(JsonTokenizer, PeekAndSkip) {
  JsonTokenizer tok(R"([ {"a":[1,[2]]} , 3 ])");
  ASSERT_EQ(tok.Next()->type, Type::kBeginArray);
  EXPECT_EQ(tok.Peek(), '{');
  JsonToken obj = *tok.Next();
  // Skip() takes the opening token that was already read and consumes everything up to its
  // matching end. Depth is then back to 1, for the outer array that is still open.
  ASSERT_TRUE(tok.Skip(obj));
  EXPECT_EQ(tok.Depth(), 1u);
  EXPECT_EQ(tok.Peek(), ',');
  EXPECT_EQ(tok.Next()->text, "3");
  EXPECT_EQ(tok.Peek(), ']');
  EXPECT_EQ(tok.Next()->type, Type::kEndArray);
  EXPECT_EQ(tok.Peek(), -1);
}

TEST(JsonTokenizer, StringDecoding) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\/b\\\"\b\f\n\r\t")", "a/b\\\"\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates become U+FFFD; the escape after one is read on its own.
      {R"("\ud83d")", kFFFD},
      {R"("\ude00\ud83d")", kFFFD + kFFFD},
      {R"("\ud83d\u0041")", kFFFD + "A"},
      {R"("\ud83dx")", kFFFD + "x"},
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      // Raw invalid UTF-8: one U+FFFD per bad byte.
      {"\"a\xff"
       "b\"",
       "a" + kFFFD + "b"},
      {"\"\xed\xa0\x80\"", kFFFD + kFFFD + kFFFD},
      {"\"\xe2\x82\"", kFFFD + kFFFD},
      {"\"\xc3\xa9\x7f\"", "\xc3\xa9\x7f"},
  };
  for (const auto& [in, want] : cases) {
    auto v = ParseJSON(in);
    ASSERT_TRUE(v) << in << ": " << v.error().Message();
    EXPECT_EQ(v->Text(), want) << in;
  }

  // Long runs are scanned several bytes at a time: each byte that needs a
  // look is still found at every offset, and a control character refused.
  const std::pair<std::string, std::string> marks[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", kFFFD}, {"\x7f", "\x7f"}, {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"},
  };
  // The plain marks are neighbours of special bytes: ! and # sit on either side of the quote, [
  // and ] on either side of the backslash, and space follows the last control character. A block
  // test that is off by one would misread them.
  for (size_t at = 0; at < 20; at++) {
    for (const auto& [raw, read] : marks) {
      const std::string in = "\"" + std::string(at, 'a') + raw + std::string(19 - at, 'b') + "\"";
      auto v = ParseJSON(in);
      ASSERT_TRUE(v) << in;
      EXPECT_EQ(v->Text(), std::string(at, 'a') + read + std::string(19 - at, 'b')) << in;
    }
    const std::string control = "\"" + std::string(at, 'a') + '\x1f' + std::string(19 - at, 'b') + "\"";
    EXPECT_FALSE(ParseJSON(control)) << at;
    // With no closing quote, the scan must stop at the end of the input for each of these lengths.
    EXPECT_FALSE(ParseJSON("\"" + std::string(at, 'a'))) << at;  // no closing quote
  }
}

// Parsing and encoding give back the same text apart from outer whitespace. That needs numbers
// kept as spelled, members in their original order, and repeated members all stored.
TEST(JsonValue, KeepsNumbersOrderAndRepeatedMembers) {
  const std::string text = R"({"b":1.50,"a":[true,false,null,"x",-0,1E+400],"b":{}})";
  auto v = ParseJSON(" \n" + text + "\r\n ");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->kind(), JsonValue::Kind::kObject);
  ASSERT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Members()[0].value.Text(), "1.50");
  // The first b is still in Members(), but a lookup by name returns the later one, an object
  // instead of a number.
  EXPECT_EQ(v->Find("b")->kind(), JsonValue::Kind::kObject);  // the last one
  EXPECT_EQ(v->Find("a")->Items()[5].Text(), "1E+400");
  EXPECT_EQ(v->Find("c"), nullptr);
  EXPECT_EQ(EncodeJSON(*v), text);

  JsonValue built = JsonValue::Object({{"b", JsonValue::Number("1.50")}});
  EXPECT_EQ(EncodeJSON(built), R"({"b":1.50})");
  EXPECT_NE(built, *v);
}

// Depth counts containers open at the same time, so siblings do not add up: [{},[]] needs only 2.
// A bare number needs none and passes with a limit of 0, while even an empty object does not.
TEST(JsonValue, DepthLimit) {
  EXPECT_TRUE(ParseJSON("[[1]]", 2));
  EXPECT_TRUE(ParseJSON("[{},[]]", 2));
  auto deep = ParseJSON("[[[1]]]", 2);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "JSON nesting exceeds 2 levels at offset 2");
  // Far beyond the default: refused without recursing.
  EXPECT_FALSE(ParseJSON(std::string(200000, '[')));
  EXPECT_FALSE(ParseJSON("{}", 0));
  EXPECT_TRUE(ParseJSON("1", 0));
}

TEST(JsonEncode, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {std::string("\x01\x1f\n\r\t\b\f\0", 8), R"("\u0001\u001f\n\r\t\u0008\u000c\u0000")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"\xc3\xa9\xF0\x9F\x98\x80\x7f", "\"\xc3\xa9\xF0\x9F\x98\x80\x7f\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }

  // Long runs are scanned several bytes at a time: a byte that needs a look
  // is still found at every offset.
  const std::pair<std::string, std::string> marks[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
      {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", "\\u2028"}, {" ", " "},
      {"=", "="}, {"?", "?"}, {"%", "%"}, {"'", "'"},
  };
  // As with reading, the plain marks sit beside special ones: = lies between < and >, and % and '
  // surround &. The filler totals 39 bytes, so the mark passes through each position of a block
  // and also through the tail.
  for (size_t at = 0; at < 40; at++) {
    for (const auto& [raw, written] : marks) {
      std::string out;
      AppendJSONString(out, std::string(at, 'a') + raw + std::string(39 - at, 'b'));
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + written + std::string(39 - at, 'b') + "\"")
          << at << " " << written;
    }
  }
  // Two in one block: after the first, the scan still finds the second.
  for (size_t at = 0; at < 24; at++) {
    // The second mark lands at 23 + 17 = 40 at most, inside the 48 bytes. The gaps cover both two
    // marks in one block and marks in separate blocks.
    for (size_t gap = 1; gap < 18; gap++) {
      std::string in(48, 'c');
      in[at] = '\n';
      in[at + gap] = '<';
      std::string want = "\"";
      // Builds the expectation one character at a time, so it does not depend on any block
      // scanning.
      for (char c : in) want += c == '\n' ? "\\n" : c == '<' ? "\\u003c" : std::string(1, c);
      want += '"';
      std::string out;
      AppendJSONString(out, in);
      EXPECT_EQ(out, want) << at << " " << gap;
    }
  }
}

TEST(JsonEncode, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation holds from 1e-6 up to below 1e21; outside that, an exponent is used, without
  // zero padding, so 1e-7 and not 1e-07. Digits are the fewest that read back as the same double.
  // Negative zero keeps its sign, and NaN and the infinities become null because JSON has no way
  // to write them.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONDouble(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonEncode, Indent) {
  const std::string compact = R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x,y:{[\"]"}})";
  // The prefix goes on every line but the first, so the caller can place the result after text
  // already on that line. Empty containers stay on one line, and punctuation inside the string is
  // left alone.
  EXPECT_EQ(IndentJSON(compact, ">", "  "),
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    2\n"
            ">  ],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [],\n"
            ">  \"d\": {\n"
            ">    \"e\": \"x,y:{[\\\"]\"\n"
            ">  }\n"
            ">}");
  EXPECT_EQ(IndentJSON("[]", "", "\t"), "[]");
  EXPECT_EQ(IndentJSON("\"a\"", "", "\t"), "\"a\"");
}

// Folding maps one character to one character, so the sharp s matches its capital but not ss.
// Equal names may differ in byte length: K is one byte and the Kelvin sign is three, so lengths
// cannot be compared first.
TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Name", "name", true},
      {"K", "\u212a", true},       // Kelvin sign
      {"s", "\u017f", true},       // long s
      {"\u03a3", "\u03c2", true},  // capital and final sigma
      {"\u0391\u0392\u0393", "\u03b1\u03b2\u03b3", true},
      {"\u041f\u0420\u0418", "\u043f\u0440\u0438", true},  // Cyrillic
      {"\u01c4", "\u01c5", true},                          // DŽ and Dž
      {"\u1e9e", "\u00df", true},                          // capital and small sharp s
      {"\u00df", "ss", false},                             // full folding only
      {"\u0130", "i", false},                              // Turkic dotted I folds to itself
      {"\u13a0", "\uab70", true},                          // Cherokee
      {"\U00010400", "\U00010428", true},                  // Deseret
      {"\u216b", "\u217b", true},                          // Roman numeral twelve
      {"\uff21", "\uff41", true},                          // full-width A
      {"ab", "abc", false},
      {"a", "b", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Checks that the two functions agree, so folded strings can serve as lookup keys with the
    // same result as a direct comparison.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace quarrix::base
