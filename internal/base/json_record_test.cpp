/*
 * Pins down the JSON text that records are written as and the text they accept back. Each record
 * lists its JSON names and member pointers in a static Fields(); ToJSON and ToJSONIndent write
 * members in that order, and FromJSON matches incoming names against it and fills an object the
 * caller already holds. Because decoding updates in place, earlier contents matter: absent members
 * stay as they were, so most tests decode into a fresh object and a few preload one on purpose.
 * Flags on a field or constants on the record change the defaults, which are to write every field
 * and refuse unknown names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace quarrix::base {
namespace {

// Travels as its number, so kBlue is written as 2. The underlying type sets the accepted range:
// 256 is refused with an error that speaks of uint8, not of an enum.
enum class Color : uint8_t { kNone = 0, kRed = 1, kBlue = 2 };

// A type without a JSON form: usable only in a kNoJSON field.
struct Opaque {
  int handle = 0;
  bool operator==(const Opaque&) const = default;
};

// A default Inner still encodes as {"name":""}, because only count has the omit flag. The expected
// strings in several tests depend on that difference between the two fields.
struct Inner {
  std::string name;
  int32_t count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(J("name", &Inner::name), J("count", &Inner::count, kJSONOmitEmpty));
  }
};

// Holds a record both directly and inside a list, so decoding errors and unknown names can be
// provoked two and three levels down.
struct Middle {
  Inner inner;
  std::vector<Inner> list;
  bool operator==(const Middle&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(J("inner", &Middle::inner), J("list", &Middle::list));
  }
};

// Covers one field of each shape the encoder handles. The defaults matter as well, since the first
// encoding check writes an untouched Outer.
struct Outer {
  uint32_t version = 0;
  std::string title;
  bool flag = false;
  int64_t big = 0;
  uint16_t port = 0;
  double ratio = 0;
  Color color = Color::kNone;
  // Written as base64 text when it has bytes and as null when it has none, so an empty blob and a
  // null one look alike on output.
  Bytes blob;
  // The optional keeps apart what blob cannot: disengaged is written as null, while engaged but
  // empty is written as "".
  std::optional<Bytes> maybe_blob;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> maybe_tags;
  // An empty map is written as {}, unlike an empty vector, which is written as null.
  std::map<std::string, int32_t> counts;
  std::optional<bool> opt_flag;
  Middle middle;
  JsonValue raw;
  // Never appears in the output, so a round trip loses it and tests must copy it over by hand
  // before comparing whole records.
  Opaque opaque;
  bool operator==(const Outer&) const = default;
  static constexpr auto Fields() {
    // The order here is the order of members in the output, so moving an entry breaks the expected
    // strings. An entry marked kNoJSON is skipped when writing, and its name counts as unknown
    // when reading.
    return base::FieldList(
        F(1, "version", &Outer::version), F(2, "title", &Outer::title), F(3, "flag", &Outer::flag),
        F(4, "big", &Outer::big), F(5, "port", &Outer::port), J("ratio", &Outer::ratio),
        J("color", &Outer::color), J("blob", &Outer::blob), J("maybe_blob", &Outer::maybe_blob),
        J("tags", &Outer::tags), J("maybe_tags", &Outer::maybe_tags), J("counts", &Outer::counts),
        J("opt_flag", &Outer::opt_flag), J("middle", &Outer::middle), J("raw", &Outer::raw),
        F(6, "opaque", &Outer::opaque, kNoJSON));
  }
};

// Every field left out when empty.
struct Sparse {
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  Bytes bytes;
  std::vector<int32_t> list;
  std::optional<std::vector<int32_t>> opt_list;
  std::map<std::string, std::string> map;
  std::optional<bool> opt_bool;
  JsonValue raw;
  // A nested record is not treated as empty even when all its members are, so it is written
  // despite the omit flag and appears in each expected string of the OmitEmpty test.
  Inner nested;
  static constexpr auto Fields() {
    constexpr unsigned o = kJSONOmitEmpty;
    return base::FieldList(J("b", &Sparse::b, o), J("i", &Sparse::i, o), J("d", &Sparse::d, o),
                           J("s", &Sparse::s, o), J("bytes", &Sparse::bytes, o),
                           J("list", &Sparse::list, o), J("opt_list", &Sparse::opt_list, o),
                           J("map", &Sparse::map, o), J("opt_bool", &Sparse::opt_bool, o),
                           J("raw", &Sparse::raw, o), J("nested", &Sparse::nested, o));
  }
};

// Fills each field with a value that is easy to get wrong: integer limits, characters that need
// escaping, and optionals that are engaged but hold something empty or false.
Outer Full() {
  Outer o;
  o.version = 4294967295u;
  o.title = "<b>Tom & Jerry</b>\u2028";
  o.flag = true;
  // The minimum is built by subtraction because C++ reads the digits before applying the minus
  // sign, and 9223372036854775808 does not fit a signed 64-bit type.
  o.big = -9223372036854775807 - 1;
  o.port = 65535;
  o.ratio = 0.25;
  o.color = Color::kBlue;
  o.blob = {1, 2, 3, 4};
  o.maybe_blob = Bytes{};
  o.tags = {"x", ""};
  o.maybe_tags = std::vector<std::string>{};
  // Given out of order on purpose. Output order is B, a, b, since uppercase letters have lower
  // byte values than lowercase ones.
  o.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  o.opt_flag = false;
  // The zero count is left out of the output, while the count of 1 in the list entry below is
  // written, so both outcomes of the omit flag show up in one record.
  o.middle.inner = {"in", 0};
  o.middle.list = {{"l1", 1}};
  // The trailing zero in 1.50 and the order z before a show that a held JsonValue is written back
  // without normalizing numbers or sorting members.
  o.raw = *ParseJSON(R"({"z":1.50,"a":[null]})");
  o.opaque.handle = 9;
  return o;
}

TEST(RecordJSON, EncodesInFieldOrder) {
  EXPECT_EQ(ToJSON(Outer{}),
            R"({"version":0,"title":"","flag":false,"big":0,"port":0,"ratio":0,"color":0,)"
            R"("blob":null,"maybe_blob":null,"tags":null,"maybe_tags":null,"counts":{},)"
            R"("opt_flag":null,"middle":{"inner":{"name":""},"list":null},"raw":null})");
  // Four bytes make one full base64 group of three plus one byte left over, so 1, 2, 3, 4 becomes
  // AQID followed by BA and two padding signs.
  EXPECT_EQ(ToJSON(Full()),
            R"({"version":4294967295,"title":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e\u2028",)"
            R"("flag":true,"big":-9223372036854775808,"port":65535,"ratio":0.25,"color":2,)"
            R"("blob":"AQIDBA==","maybe_blob":"","tags":["x",""],"maybe_tags":[],)"
            R"("counts":{"B":3,"a":1,"b":2},"opt_flag":false,)"
            R"("middle":{"inner":{"name":"in"},"list":[{"name":"l1","count":1}]},)"
            R"("raw":{"z":1.50,"a":[null]}})");
}

// Starts from a record with nothing set, then sets one field at a time, so each case shows what
// makes that one field count as non-empty. A list holding a single 0 and a map holding an empty
// string both count, because the container has an element.
TEST(RecordJSON, OmitEmpty) {
  EXPECT_EQ(ToJSON(Sparse{}), R"({"nested":{"name":""}})");
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(Sparse&);
    std::string want;
  };
  const Case cases[] = {
      {[](Sparse& s) { s.b = true; }, R"("b":true)"},
      {[](Sparse& s) { s.i = -1; }, R"("i":-1)"},
      {[](Sparse& s) { s.d = 1e-7; }, R"("d":1e-7)"},
      {[](Sparse& s) { s.s = "x"; }, R"("s":"x")"},
      {[](Sparse& s) { s.bytes = {0xff}; }, R"("bytes":"/w==")"},
      {[](Sparse& s) { s.list = {0}; }, R"("list":[0])"},
      // An engaged optional is never empty, even when what it holds is.
      {[](Sparse& s) { s.opt_list.emplace(); }, R"("opt_list":[])"},
      {[](Sparse& s) { s.opt_bool = false; }, R"("opt_bool":false)"},
      {[](Sparse& s) { s.map["k"] = ""; }, R"("map":{"k":""})"},
      {[](Sparse& s) { s.raw = JsonValue::Number("0"); }, R"("raw":0)"},
  };
  for (const auto& c : cases) {
    Sparse s;
    c.set(s);
    // nested is the last field and is always written, so the member under test comes first and is
    // followed by a comma.
    EXPECT_EQ(ToJSON(s), "{" + c.want + R"(,"nested":{"name":""}})");
  }
}

// Keys are compared as unsigned bytes. The key starting with 0xc3 therefore sorts after b, even on
// platforms where char is signed and that byte would be negative.
TEST(RecordJSON, MapKeysInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"\xc3\xa9", 2}, {"aa", 3}, {"B", 4}, {"a", 5}};
  EXPECT_EQ(ToJSON(m), "{\"B\":4,\"a\":5,\"aa\":3,\"b\":1,\"\xc3\xa9\":2}");
}

TEST(RecordJSON, Indent) {
  Middle m;
  m.inner.name = "a";
  m.list = {{"b", 2}};
  EXPECT_EQ(ToJSONIndent(m, "", "  "),
            "{\n"
            "  \"inner\": {\n"
            "    \"name\": \"a\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"count\": 2\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Decodes into a default Outer, so a member lost on the way shows up as a difference from Full().
// The second pass uses indented text to show that line breaks and tabs between tokens change
// nothing.
TEST(RecordJSON, RoundTrip) {
  Outer in = Full();
  Outer out;
  ASSERT_TRUE(FromJSON(ToJSON(in), out));
  out.opaque = in.opaque;  // not part of the JSON form
  EXPECT_EQ(out, in);

  Outer indented;
  ASSERT_TRUE(FromJSON(ToJSONIndent(in, "", "\t"), indented));
  indented.opaque = in.opaque;
  EXPECT_EQ(indented, in);
}

// Each input must fail, and the message must say where. A type mismatch names the full dotted
// path, such as middle.inner.count, while an unknown name is reported alone, without its path. A
// bad element is reported under the field that holds it, with the element's type: a 1 inside tags
// is refused as a string.
TEST(RecordJSON, StrictDecodingRefusals) {
  // Integer fields take only integer spellings, so 1e2 is refused although it equals 100. Names
  // match by exact case unless the record asks otherwise, so Title does not reach title.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"middle":{"inner":{"name":"x","zzz":1}}})", R"(json: unknown field "zzz")"},
      {R"({"middle":{"list":[{"bad":[1,2]}]}})", R"(json: unknown field "bad")"},
      {R"({"Title":"x"})", R"(json: unknown field "Title")"},
      {R"({"opaque":1})", R"(json: unknown field "opaque")"},
      {R"({"version":1} x)", "invalid character 'x' after top-level value at offset 14"},
      {R"({} {})", "invalid character '{' after top-level value at offset 3"},
      {"", "unexpected end of JSON input"},
      {R"({"version":1)", "unexpected end of JSON input"},
      {R"({"title":5})", R"(json: cannot decode number 5 into field "title" of type string)"},
      {R"({"version":"1"})", R"(json: cannot decode string into field "version" of type uint32)"},
      {R"({"version":1.5})",
       R"(json: cannot decode number 1.5 into field "version" of type uint32)"},
      {R"({"version":1e2})",
       R"(json: cannot decode number 1e2 into field "version" of type uint32)"},
      {R"({"version":-1})", R"(json: cannot decode number -1 into field "version" of type uint32)"},
      {R"({"port":65536})", R"(json: cannot decode number 65536 into field "port" of type uint16)"},
      {R"({"big":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into field "big" of type int64)"},
      {R"({"color":256})", R"(json: cannot decode number 256 into field "color" of type uint8)"},
      {R"({"ratio":1e400})",
       R"(json: cannot decode number 1e400 into field "ratio" of type float64)"},
      {R"({"flag":1})", R"(json: cannot decode number 1 into field "flag" of type bool)"},
      {R"({"tags":"a"})", R"(json: cannot decode string into field "tags" of type array)"},
      {R"({"tags":[1]})", R"(json: cannot decode number 1 into field "tags" of type string)"},
      {R"({"counts":{"a":1.5}})",
       R"(json: cannot decode number 1.5 into field "counts" of type int32)"},
      {R"({"counts":[]})", R"(json: cannot decode array into field "counts" of type object)"},
      {R"({"middle":{"inner":{"count":true}}})",
       R"(json: cannot decode bool into field "middle.inner.count" of type int32)"},
      {R"({"middle":[]})", R"(json: cannot decode array into field "middle" of type object)"},
      {R"({"blob":"AQID!A=="})", R"(json: cannot decode field "blob": )"},
      {R"({"blob":"AQI"})", R"(json: cannot decode field "blob": )"},
      {"[1]", "json: cannot decode array into value of type object"},
  };
  for (const auto& [in, want] : cases) {
    // A fresh target per case keeps a partly filled record from one failure out of the next.
    Outer o;
    auto s = FromJSON(in, o);
    ASSERT_FALSE(s) << in;
    // Only the start is compared, because some messages go on with detail that the table leaves
    // open.
    EXPECT_EQ(s.error().Message().substr(0, want.size()), want) << in;
    // An expectation ending in a colon and space stands for a message that must continue with a
    // cause. The cause has to be present, but its wording is not fixed here.
    if (want.ends_with(": ")) {
      EXPECT_GT(s.error().Message().size(), want.size());
    }
  }
}

// Preloads values first, so that null and absence can be told apart from a member that was really
// decoded. Null clears lists and optionals but not scalars.
TEST(RecordJSON, DecodingAccepts) {
  Outer o;
  o.title = "kept";
  o.tags = {"gone"};
  o.maybe_tags = std::vector<std::string>{"gone"};
  o.opt_flag = true;
  o.port = 7;
  ASSERT_TRUE(FromJSON(R"( {"title":null,"tags":null,"maybe_tags":null,"opt_flag":null,)"
                       R"("raw":{"b":[1.0,"\u00e9"]},"big":-0,"ratio":1e-400,"color":2,)"
                       R"("blob":"AQID","maybe_blob":"","version":1,"version":2,)"
                       R"("counts":{"a":1,"a":2}} )",
                       o));
  EXPECT_EQ(o.title, "kept");  // null leaves a scalar as it was
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.maybe_tags);
  EXPECT_FALSE(o.opt_flag);
  EXPECT_EQ(o.port, 7);  // absent members keep their values
  EXPECT_EQ(EncodeJSON(o.raw), "{\"b\":[1.0,\"\xc3\xa9\"]}");
  EXPECT_EQ(o.big, 0);
  // 1e-400 is too small for a double and becomes 0. Underflow is accepted, whereas 1e400 is
  // refused as out of range.
  EXPECT_EQ(o.ratio, 0);
  EXPECT_EQ(o.color, Color::kBlue);
  EXPECT_EQ(o.blob, (Bytes{1, 2, 3}));
  ASSERT_TRUE(o.maybe_blob);
  EXPECT_TRUE(o.maybe_blob->empty());
  EXPECT_EQ(o.version, 2u);  // the last repeated member wins
  // Repeated keys inside a map follow the same rule as repeated members, so the second value for a
  // replaces the first.
  EXPECT_EQ(o.counts, (std::map<std::string, int32_t>{{"a", 2}}));
}

// Has two fields whose names differ only in case, so an exact match and a case-insensitive match
// can lead to different members.
struct Folded {
  std::string user_name;
  std::string name_upper;
  std::string name;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    return base::FieldList(J("user_name", &Folded::user_name), J("Name", &Folded::name_upper),
                           J("name", &Folded::name));
  }
};

// The name NAME equals no field exactly, so the fields are tried in list order ignoring case and
// Name is reached before name. Folding changes letter case only: username lacks the underscore and
// stays unknown.
TEST(RecordJSON, FoldCaseMatchesExactFirst) {
  Folded f;
  ASSERT_TRUE(FromJSON(R"({"USER_NAME":"u","name":"exact","NAME":"folded"})", f));
  EXPECT_EQ(f.user_name, "u");
  EXPECT_EQ(f.name, "exact");
  EXPECT_EQ(f.name_upper, "folded");  // the first field that matches ignoring case
  EXPECT_FALSE(FromJSON(R"({"username":"u"})", f));
}

// Inner does not allow unknown members by itself. The constant here also covers the records inside
// Lenient, which is why extra is accepted within inner.
struct Lenient {
  Inner inner;
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() { return base::FieldList(J("inner", &Lenient::inner)); }
};

TEST(RecordJSON, AllowUnknownCoversEnclosedRecords) {
  Lenient l;
  ASSERT_TRUE(FromJSON(R"({"x":[1,{"y":[]}],"inner":{"name":"a","extra":{"z":null}},"w":"v"})", l));
  EXPECT_EQ(l.inner.name, "a");
  // Skipping still checks the syntax.
  EXPECT_FALSE(FromJSON(R"({"x":[1,}],"inner":{}})", l));

  std::vector<Lenient> list;
  ASSERT_TRUE(FromJSON(R"([{"inner":{"q":1}},null])", list));
  // The null element still takes a slot, so the list has two entries.
  EXPECT_EQ(list.size(), 2u);
}

// The same functions work on values that are not records. The empty vector becomes null here just
// as it does inside a record.
TEST(RecordJSON, PlainValues) {
  std::vector<int32_t> v;
  ASSERT_TRUE(FromJSON(" [1, -2 ,3] ", v));
  EXPECT_EQ(v, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(ToJSON(v), "[1,-2,3]");
  EXPECT_EQ(ToJSON(std::vector<int32_t>{}), "null");
  // std::vector<bool> hands out proxy objects instead of bool references, so it is checked apart
  // from other element types.
  EXPECT_EQ(ToJSON(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(ToJSON(std::string("<")), R"("\u003c")");
}

// A record that passes one member on as received, as an answer from a peer
// whose inner layout we do not read.
struct Passed {
  std::string id;
  // Keeps the exact bytes of the value, unlike JsonValue, which decodes strings and drops the
  // spacing.
  JsonRaw config;
  std::vector<JsonRaw> extra;
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    return base::FieldList(J("id", &Passed::id), J("config", &Passed::config, kJSONOmitEmpty),
                           J("extra", &Passed::extra, kJSONOmitEmpty));
  }
};

// Runs each value through two routes, as a record member and through JsonRaw::From, and expects
// the same bytes from both. Spacing inside the value is part of it; spacing around it is not.
TEST(RecordJSON, RawValueKeptByteForByte) {
  // The values include odd spacing, optional escapes, and a byte that is not valid UTF-8. Ordinary
  // string decoding would replace that byte with U+FFFD, so keeping it shows that the text is not
  // rebuilt from decoded parts.
  const std::string values[] = {
      R"({ "nodes" : [ {"op":"OR","cpe":["a:b:c\u002a","x\"y\\z\/"]} ],"n":1.50e+3 })",
      "[\n\t1 ,\r\n [ ] , {} ,null\n]",
      R"("caf\u00e9 \ud83d\ude00 é \n")",
      "\"\xff bad byte kept\"",
      "-0.0e-0",
      "true",
      "null",
      "{}",
  };
  for (const auto& v : values) {
    Passed p;
    // The skipped member holds a brace inside a string, which would end the skip too early if
    // braces were counted without regard to strings.
    ASSERT_TRUE(FromJSON(R"({"skip":[{"a":"}"}], "config" :  )" + v + R"(  ,"id":"x"})", p)) << v;
    EXPECT_EQ(p.config.Text(), v);
    EXPECT_EQ(p.id, "x");
    // Written back as it came, so a digest of the member stays the same.
    EXPECT_EQ(ToJSON(p), R"({"id":"x","config":)" + v + "}");

    auto from = JsonRaw::From(" \n" + v + "\t ");
    ASSERT_TRUE(from) << v;
    EXPECT_EQ(from->Text(), v);
  }

  // A large value is kept whole: cutting it is the reader's decision.
  std::string big = "[\"" + std::string(6001, 'a') + "\"]";
  Passed p;
  ASSERT_TRUE(FromJSON(R"({"config":)" + big + "}", p));
  EXPECT_EQ(p.config.Text(), big);

  // Raw elements of a list are cut out one by one: the space inside the object stays, while the
  // spaces between elements are dropped.
  ASSERT_TRUE(FromJSON(R"({"extra":[ {"b" : 1}, "s",[]]})", p));
  ASSERT_EQ(p.extra.size(), 3u);
  EXPECT_EQ(p.extra[0].Text(), R"({"b" : 1})");
  EXPECT_EQ(p.extra[2].Text(), "[]");
}

TEST(RecordJSON, RawValueAbsentIsEmpty) {
  Passed p;
  ASSERT_TRUE(FromJSON(R"({"id":"x"})", p));
  EXPECT_TRUE(p.config.empty());
  EXPECT_EQ(ToJSON(p), R"({"id":"x"})");  // left out when empty
  // An empty raw value has no text to copy, so null is written in its place to keep the output
  // valid JSON.
  EXPECT_EQ(ToJSON(JsonRaw{}), "null");
  // null is a value as received, not an absent member.
  ASSERT_TRUE(FromJSON(R"({"config":null})", p));
  EXPECT_EQ(p.config.Text(), "null");
}

// Keeping bytes as received does not mean taking them unchecked: the value goes through the full
// grammar. In the first case the stray bracket is byte 13, counted from the start of the whole
// input and not of the raw value.
TEST(RecordJSON, RawValueRefusesInvalidJSON) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"config":[1,]})", "invalid character ']' looking for beginning of value at offset 13"},
      {R"({"config":{"a"}})", "invalid character '}' after object key at offset 14"},
      {R"({"config":{"a":1,}})", "invalid character '}' looking for beginning of object key"},
      {R"({"config":[1})", "invalid character '}' after array element at offset 12"},
      {R"({"config":"a)", "unexpected end of JSON input"},
      {R"({"config":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"config":01})", "invalid character '1' after object key:value pair"},
      {R"({"config":tru})", "invalid character '}' in literal true"},
      {R"({"config":[[[)", "unexpected end of JSON input"},
      {"{\"config\":\"a\nb\"}", "invalid character '\\n' in string literal"},
  };
  for (const auto& [in, want] : cases) {
    Passed p;
    auto s = FromJSON(in, p);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().Message().substr(0, want.size()), want) << in;
  }
  // JsonRaw::From needs exactly one complete value. Blank text has none, and anything but
  // whitespace after the first value is refused.
  const std::string bad[] = {"", " ", "1 2", "[1]]", "{\"a\":1}x", "nul"};
  for (const auto& text : bad) {
    EXPECT_FALSE(JsonRaw::From(text)) << text;
  }
}

// The limit applies to the raw value's own nesting. With kJSONMaxDepth brackets the input is
// accepted even though the record's braces add a level around them.
TEST(RecordJSON, RawValueNestingBound) {
  auto nested = [](size_t depth) {
    return R"({"config":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Passed p;
  ASSERT_TRUE(FromJSON(nested(kJSONMaxDepth), p));
  EXPECT_EQ(p.config.Text().size(), 2 * kJSONMaxDepth);
  auto s = FromJSON(nested(kJSONMaxDepth + 1), p);
  ASSERT_FALSE(s);
  // The text before the first bracket takes 10 bytes, so bracket 1001, the first one too many,
  // sits at offset 10 + 1000 = 1010.
  EXPECT_EQ(s.error().Message(), "JSON nesting exceeds 1000 levels at offset 1010");
  EXPECT_FALSE(
      JsonRaw::From(std::string(kJSONMaxDepth + 1, '[') + std::string(kJSONMaxDepth + 1, ']')));
}

}  // namespace
}  // namespace quarrix::base
