/*
 * Pins down the exact bytes Marshal writes and the exact error text Unmarshal gives. Expected
 * documents are written as hex; the main helper encodes a value, compares it with that hex, and
 * decodes the same bytes back, so one call covers both directions. The sample records give their
 * fields numeric or text keys, and the hex documents spell out those keys, so a changed key means
 * changed hex. Tests build their own values and share only the helpers and record types, so they
 * can run in any order.
 */
#include "internal/codec/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace quarrix::codec {
namespace {

using base::Bytes;

// Spaces are dropped first, so literals can group heads, keys and values. Bad hex records a
// failure and yields empty bytes instead of stopping the test.
Bytes Hex(std::string_view hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = base::HexDecode(clean);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

std::string HexOf(const Bytes& b) { return base::HexEncode(b); }

template <class T>
std::string Encoded(const T& v) {
  auto b = Marshal(v);
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  // A failed encode returns an empty string, which then fails the caller's comparison as well.
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b ? HexOf(*b) : "";
}

// Encodes to hex, then decodes the bytes back to the same value.
template <class T>
void ExpectCanonical(const T& v, std::string_view hex) {
  // Passing hex through Hex and back removes its spaces and puts it in the same spelling that
  // Encoded returns.
  EXPECT_EQ(Encoded(v), HexOf(Hex(hex)));
  T back{};
  auto st = Unmarshal(Hex(hex), back);
  ASSERT_TRUE(st.has_value()) << hex << ": " << st.error().Message();
  EXPECT_EQ(back, v) << hex;
}

enum class Color : uint8_t { kRed = 0, kBlue = 7 };

struct Pair {
  int a = 0;
  int b = 0;
  bool operator==(const Pair&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "a", &Pair::a), base::F(3, "b", &Pair::b));
  }
};

struct Inner {
  uint8_t x = 0;
  std::string name;
  bool operator==(const Inner&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "x", &Inner::x),
                           base::F(2, "name", &Inner::name, base::kOmitEmpty));
  }
};

// The keys 1 to 16 are written out in the hex of StrictRefusals, NullLeavesFieldsEmpty and
// EveryFieldKind, so renumbering a field changes what those tests exercise. Key 16 still fits in a
// one-byte head, which NullLeavesFieldsEmpty relies on when it builds keys as single bytes.
struct Everything {
  uint16_t u16 = 0;
  int8_t i8 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  double real = 0;
  std::string text;
  Bytes blob;
  std::vector<Inner> list;
  std::map<std::string, int32_t> table;
  std::optional<Bytes> maybe_blob;
  std::optional<std::vector<std::string>> maybe_list;
  Color color = Color::kRed;
  RawCBOR raw;
  Inner inner;
  std::optional<Inner> maybe_inner;
  bool operator==(const Everything&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "u16", &Everything::u16), base::F(2, "i8", &Everything::i8),
        base::F(3, "i64", &Everything::i64), base::F(4, "u64", &Everything::u64),
        base::F(5, "flag", &Everything::flag), base::F(6, "real", &Everything::real),
        base::F(7, "text", &Everything::text), base::F(8, "blob", &Everything::blob),
        base::F(9, "list", &Everything::list), base::F(10, "table", &Everything::table),
        base::F(11, "maybeBlob", &Everything::maybe_blob),
        base::F(12, "maybeList", &Everything::maybe_list), base::F(13, "color", &Everything::color),
        base::F(14, "raw", &Everything::raw), base::F(15, "inner", &Everything::inner),
        base::F(16, "maybeInner", &Everything::maybe_inner));
  }
};

// Every field gets a value other than its default, so a field lost in a round trip or overwritten
// by a refused decode shows in a comparison. The integers sit at the edges of their types.
Everything Sample() {
  Everything e;
  e.u16 = 65535;
  e.i8 = -128;
  e.i64 = std::numeric_limits<int64_t>::min();
  e.u64 = std::numeric_limits<uint64_t>::max();
  e.flag = true;
  e.real = 1.1;
  e.text = "h\xc3\xa9llo";
  e.blob = {0, 1, 2};
  e.list = {{1, "one"}, {2, ""}};
  e.table = {{"bb", 2}, {"a", -1}, {"ccc", 3}};
  e.maybe_blob = Bytes{};
  e.maybe_list = std::vector<std::string>{};
  e.color = Color::kBlue;
  e.raw = RawCBOR{Hex("82 01 61 61")};
  e.inner = {9, "nine"};
  e.maybe_inner = Inner{};
  return e;
}

// Negative numbers are sent as -1 - arg, so -1000 carries 999 (0x3e7) and gives 39 03 e7. The
// neighbours 23 and 24, and 100 and 1000, cross points where the head grows.
TEST(Marshal, IntegersStringsAndContainers) {
  const std::pair<int64_t, const char*> ints[] = {
      {0, "00"},
      {1, "01"},
      {10, "0a"},
      {23, "17"},
      {24, "1818"},
      {25, "1819"},
      {100, "1864"},
      {1000, "1903e8"},
      {1000000, "1a000f4240"},
      {1000000000000, "1b000000e8d4a51000"},
      {-1, "20"},
      {-10, "29"},
      {-100, "3863"},
      {-1000, "3903e7"},
      {std::numeric_limits<int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (const auto& [v, hex] : ints) ExpectCanonical(v, hex);
  ExpectCanonical(std::numeric_limits<uint64_t>::max(), "1bffffffffffffffff");
  ExpectCanonical(Color::kBlue, "07");
  ExpectCanonical(true, "f5");
  ExpectCanonical(false, "f4");

  ExpectCanonical(std::string(""), "60");
  ExpectCanonical(std::string("a"), "6161");
  ExpectCanonical(std::string("IETF"), "6449455446");
  ExpectCanonical(std::string("\xe6\xb0\xb4"), "63e6b0b4");
  ExpectCanonical(Bytes{1, 2, 3, 4}, "4401020304");
  // The optional matters: a plain empty vector is written as null (f6), as
  // AbsentIsNullAndPresentEmptyIsEmpty shows.
  ExpectCanonical(std::optional<std::vector<int>>(std::vector<int>{}), "80");
  ExpectCanonical(std::vector<int>{1, 2, 3}, "83010203");
  ExpectCanonical(Pair{2, 4}, "a201020304");
}

// 65504 is the largest finite half, with e = 15 and ten mantissa ones giving 0x7bff; 65505 needs
// more mantissa bits and moves to single precision. 1.5 * 2^-24 falls between two steps of the
// half subnormals, so it needs a single as well, while 0.1 has no exact short form and keeps all
// eight bytes.
TEST(Marshal, FloatsTakeTheShortestExactForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {-4.0, "f9c400"},
      {65504.0, "f97bff"},
      {5.960464477539063e-8, "f90001"},  // smallest half subnormal
      {0.00006103515625, "f90400"},      // smallest half normal
      {65505.0, "fa477fe100"},
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {std::ldexp(1.0, -149), "fa00000001"},  // smallest single subnormal
      {std::ldexp(1.5, -24), "fa33c00000"},   // below half's grid
      {0.1, "fb3fb999999999999a"},
      {1.1, "fb3ff199999999999a"},
      {-4.1, "fbc010666666666666"},
      {1.0e300, "fb7e37e43c8800759c"},
      {5e-324, "fb0000000000000001"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
  };
  for (const auto& [v, hex] : cases) {
    ExpectCanonical(v, hex);
    double back = 0;
    ASSERT_TRUE(Unmarshal(Hex(hex), back).has_value());
    // 0.0 == -0.0 is true, so the comparison in ExpectCanonical cannot see a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << hex;
  }
}

// NaN never equals itself, so ExpectCanonical cannot be used. The inputs differ in width and
// payload, and all come back as f97e00 because WriteFloat drops both sign and payload.
TEST(Marshal, NaNIsAlwaysTheHalfQuietNaN) {
  EXPECT_EQ(Encoded(std::numeric_limits<double>::quiet_NaN()), "f97e00");
  EXPECT_EQ(Encoded(-std::numeric_limits<double>::signaling_NaN()), "f97e00");
  for (const char* hex : {"f97e00", "f97c01", "fa7fc00000", "fb7ff8000000000001"}) {
    double v = 0;
    ASSERT_TRUE(Unmarshal(Hex(hex), v).has_value()) << hex;
    EXPECT_TRUE(std::isnan(v)) << hex;
    EXPECT_EQ(Encoded(v), "f97e00");
  }
}

// For input that is valid but longer than needed: the value is checked through its canonical
// bytes, so T needs no equality operator.
template <class T>
void ExpectReencodes(std::string_view in, std::string_view canonical) {
  T v{};
  auto st = Unmarshal(Hex(in), v);
  ASSERT_TRUE(st.has_value()) << in << ": " << st.error().Message();
  EXPECT_EQ(Encoded(v), HexOf(Hex(canonical))) << in;
}

TEST(Unmarshal, AcceptsLongerThanNecessaryHeads) {
  ExpectReencodes<int64_t>("19000a", "0a");
  ExpectReencodes<uint8_t>("1b0000000000000001", "01");
  ExpectReencodes<int16_t>("390000", "20");
  ExpectReencodes<std::string>("780161", "6161");
  ExpectReencodes<Bytes>("5a0000000101", "4101");
  ExpectReencodes<double>("fa3fc00000", "f93e00");
  ExpectReencodes<double>("fb3ff8000000000000", "f93e00");
  // The map head, key 3's value and key 1's value use long forms, and key 3 comes first; the
  // output is both shortened and reordered.
  ExpectReencodes<Pair>("b9000203190001 01 1802", "a2 0102 0301");
}

// Keys 1..24 declared out of order; each field holds its own key.
struct TwentyFour {
  int k24 = 24, k1 = 1, k12 = 12, k2 = 2, k3 = 3, k4 = 4, k5 = 5, k6 = 6, k7 = 7, k8 = 8, k9 = 9,
      k10 = 10, k11 = 11, k23 = 23, k13 = 13, k14 = 14, k15 = 15, k16 = 16, k17 = 17, k18 = 18,
      k19 = 19, k20 = 20, k21 = 21, k22 = 22;
  static constexpr auto Fields() {
    using T = TwentyFour;
    return base::FieldList(
        base::F(24, "", &T::k24), base::F(1, "", &T::k1), base::F(12, "", &T::k12),
        base::F(2, "", &T::k2), base::F(3, "", &T::k3), base::F(4, "", &T::k4),
        base::F(5, "", &T::k5), base::F(6, "", &T::k6), base::F(7, "", &T::k7),
        base::F(8, "", &T::k8), base::F(9, "", &T::k9), base::F(10, "", &T::k10),
        base::F(11, "", &T::k11), base::F(23, "", &T::k23), base::F(13, "", &T::k13),
        base::F(14, "", &T::k14), base::F(15, "", &T::k15), base::F(16, "", &T::k16),
        base::F(17, "", &T::k17), base::F(18, "", &T::k18), base::F(19, "", &T::k19),
        base::F(20, "", &T::k20), base::F(21, "", &T::k21), base::F(22, "", &T::k22));
  }
};

struct TextKeyed {
  std::string bb;
  bool a = false;
  int ccc = 0;
  std::string ab;
  bool operator==(const TextKeyed&) const = default;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using T = TextKeyed;
    return base::FieldList(base::TF("bb", "bb", &T::bb), base::TF("a", "a", &T::a),
                           base::TF("ccc", "ccc", &T::ccc), base::TF("ab", "ab", &T::ab));
  }
};

// Shorter encoded keys come first and equal lengths go bytewise. std::map iterates m as a, ab, b,
// bb, ccc, but the expected order is a, b, ab, bb, ccc, so iteration order alone is not enough.
TEST(Marshal, KeysComeLengthFirst) {
  std::string want = "b818";  // 24 pairs need a two-byte head
  // Keys and values up to 23 are one byte each, so the pairs are simply 0101, 0202 and so on; 24
  // needs 1818 for both key and value and is added last.
  for (int k = 1; k <= 23; ++k) want += HexOf(Bytes{uint8_t(k), uint8_t(k)});
  want += "18181818";
  EXPECT_EQ(Encoded(TwentyFour{}), want);

  ExpectCanonical(TextKeyed{"x", true, 5, "y"}, "a4 6161 f5 626162 6179 626262 6178 63636363 05");

  const std::map<std::string, int> m = {{"bb", 1}, {"a", 2}, {"ccc", 3}, {"ab", 4}, {"b", 5}};
  ExpectCanonical(m, "a5 6161 02 6162 05 626162 04 626262 01 63636363 03");
}

TEST(Unmarshal, TextKeysMatchExactlyThenIgnoringCase) {
  TextKeyed t;
  ASSERT_TRUE(Unmarshal(Hex("a2 6141 f5 624142 6179"), t).has_value());
  EXPECT_EQ(t, (TextKeyed{"", true, 0, "y"}));

  // Two spellings of one field are one key twice.
  auto st = Unmarshal(Hex("a2 6161 f5 6141 f4"), t);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "decode strict CBOR: duplicate record key \"A\"");
}

struct TwoCases {
  std::string lower, upper;
  bool operator==(const TwoCases&) const = default;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    return base::FieldList(base::TF("name", "", &TwoCases::lower),
                           base::TF("Name", "", &TwoCases::upper));
  }
};

// Both keys match both fields once case is ignored, so "x" and "y" land correctly only if an exact
// match is preferred.
TEST(Unmarshal, ExactTextKeyWinsOverFolded) {
  TwoCases t;
  ASSERT_TRUE(Unmarshal(Hex("a2 646e616d65 6178 644e616d65 6179"), t).has_value());
  EXPECT_EQ(t, (TwoCases{"x", "y"}));
}

struct Lists {
  std::vector<int> plain;
  std::optional<std::vector<int>> maybe;
  Bytes bytes;
  std::optional<Bytes> maybe_bytes;
  std::map<std::string, int> map;
  std::optional<std::map<std::string, int>> maybe_map;
  bool operator==(const Lists&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Lists::plain), base::F(2, "", &Lists::maybe),
                           base::F(3, "", &Lists::bytes), base::F(4, "", &Lists::maybe_bytes),
                           base::F(5, "", &Lists::map), base::F(6, "", &Lists::maybe_map));
  }
};

// An empty plain vector or byte string has no separate absent state and is written as null, while
// an empty plain map is a0. Optionals tell the two apart: nullopt is f6, an engaged empty value is
// 80, 40 or a0.
TEST(Marshal, AbsentIsNullAndPresentEmptyIsEmpty) {
  ExpectCanonical(Lists{}, "a6 01f6 02f6 03f6 04f6 05a0 06f6");
  Lists present{{}, std::vector<int>{}, {}, Bytes{}, {}, std::map<std::string, int>{}};
  ExpectCanonical(present, "a6 01f6 0280 03f6 0440 05a0 06a0");
  // An empty list arriving as [] is still empty.
  Lists l;
  ASSERT_TRUE(Unmarshal(Hex("a1 0180"), l).has_value());
  EXPECT_TRUE(l.plain.empty());
}

// With its only field omitted when empty, an unset Note encodes as a0, a form IsEmptyEncoding
// counts as empty; this lets key 10 drop out of OmitAll.
struct Note {
  std::string text;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Note::text, base::kOmitEmpty));
  }
};

struct OmitAll {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  Bytes bytes;
  std::vector<int> list;
  std::optional<std::vector<int>> maybe_list;
  std::map<std::string, int> map;
  std::optional<std::string> maybe_text;
  Note note;
  RawCBOR raw;
  int kept = 0;
  static constexpr auto Fields() {
    using T = OmitAll;
    constexpr auto o = base::kCBOROmitEmpty;
    return base::FieldList(base::F(1, "", &T::b, o), base::F(2, "", &T::i, o),
                           base::F(3, "", &T::d, o), base::F(4, "", &T::s, o),
                           base::F(5, "", &T::bytes, o), base::F(6, "", &T::list, o),
                           base::F(7, "", &T::maybe_list, o), base::F(8, "", &T::map, o),
                           base::F(9, "", &T::maybe_text, o), base::F(10, "", &T::note, o),
                           base::F(11, "", &T::raw, o), base::F(12, "", &T::kept));
  }
};

TEST(Marshal, OmitEmptyLeavesOutEveryEmptyForm) {
  OmitAll o;
  // -0.0 is written as f9 80 00, one of the two zero forms IsEmptyEncoding accepts, so the sign
  // does not keep the field.
  o.d = -0.0;
  EXPECT_EQ(Encoded(o), "a10c00");  // only the field without the flag

  o.note.text = "n";  // a record with a field written is no longer empty
  o.i = -1;
  // An engaged optional and a raw item are set values, whatever they hold.
  o.maybe_list = std::vector<int>{};
  o.maybe_text = "";
  // The byte 00 would count as empty for an int; it is kept here because raw has been set. A
  // RawCBOR with no data is the omitted case.
  o.raw = RawCBOR{Hex("00")};
  // Six pairs remain: -1 at 2, [] at 7, "" at 9, {1: "n"} at 10, the raw 0 at 11 and the unflagged
  // 0 at 12.
  EXPECT_EQ(Encoded(o), HexOf(Hex("a6 0220 0780 0960 0aa1 01616e 0b00 0c00")));
}

struct Blob {
  Bytes data;
  static constexpr auto Fields() { return base::FieldList(base::F(1, "", &Blob::data)); }
};

TEST(Marshal, DocumentSizeLimit) {
  // a1 01 5a/59 <len> <data>: 2 + 3 + n bytes while n < 65536.
  Blob b{Bytes(65531, 0xab)};
  auto ok = Marshal(b);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 65536u);

  b.data.push_back(0);
  auto big = Marshal(b);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "encoded document is 65537 bytes, maximum is 65536");
}

TEST(Unmarshal, DocumentSizeLimit) {
  Blob b;
  auto st = Unmarshal(Bytes{}, b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "empty CBOR document");

  // The first zero byte is a complete item, so a scan would complain of extra bytes; the size
  // message shows that the length is checked before the scan.
  st = Unmarshal(Bytes(65537, 0), b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "CBOR document is 65537 bytes, maximum is 65536");

  const Bytes max = *Marshal(Blob{Bytes(65531, 1)});
  ASSERT_TRUE(Unmarshal(max, b).has_value());
  EXPECT_EQ(b.data.size(), 65531u);
}

// A message starting with "record key N" names the field of Everything whose value was refused;
// problems found by scanning the whole input, such as tags, limits, truncation and bad UTF-8,
// carry no key. In the nesting case the map is level 1, the fifteen 81 bytes are levels 2 to 16,
// and the closing 80 is level 17.
TEST(Unmarshal, StrictRefusals) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string hex;
    std::string want;  // description after "decode strict CBOR: "
  };
  const Case cases[] = {
      {"a2 0101 0102", "duplicate record key 1"},
      {"a1 11 00", "unknown record key 17"},
      {"a1 0f a1 0500", "record key 15: unknown record key 5"},
      {"a1 6161 00", "CBOR text string where unsigned integer record key is expected"},
      {"a1 03 c1 1a5e000000", "CBOR tag 1 is not allowed"},
      {"a1 07 c0 60", "CBOR tag 0 is not allowed"},
      {"d9d9f7 a0", "CBOR tag 55799 is not allowed"},
      {"a1 07 7f 6161 ff", "indefinite-length CBOR text string is not allowed"},
      {"a1 09 9f ff", "indefinite-length CBOR array is not allowed"},
      {"bf ff", "indefinite-length CBOR map is not allowed"},
      {"a1 0c 9841" + repeat("60", 65), "CBOR array of 65 elements exceeds the limit of 64"},
      {"a1 0a b841" + repeat("6000", 65), "CBOR map of 65 pairs exceeds the limit of 64"},
      {"a1 0e" + repeat("81", 15) + "80", "CBOR nesting exceeds 16 levels"},
      {"a1 07 62c328", "CBOR text string is not valid UTF-8"},
      {"a1 0a a1 61ff 00", "CBOR text string is not valid UTF-8"},
      {"a1 0e 61ff", "CBOR text string is not valid UTF-8"},
      {"a1 07 4100", "record key 7: CBOR byte string where text string is expected"},
      {"a1 08 6161", "record key 8: CBOR text string where byte string is expected"},
      {"a1 01 1a00010000", "record key 1: CBOR integer 65536 does not fit uint16"},
      {"a1 01 20", "record key 1: CBOR integer -1 does not fit uint16"},
      {"a1 02 1880", "record key 2: CBOR integer 128 does not fit int8"},
      {"a1 02 3880", "record key 2: CBOR integer -129 does not fit int8"},
      {"a1 03 1b8000000000000000",
       "record key 3: CBOR integer 9223372036854775808 does not fit int64"},
      {"a1 03 3bffffffffffffffff",
       "record key 3: CBOR integer -18446744073709551616 does not fit int64"},
      {"a1 0d 190100", "record key 13: CBOR integer 256 does not fit uint8"},
      {"a1 01 f93c00", "record key 1: CBOR floating-point number where integer is expected"},
      {"a1 06 01", "record key 6: CBOR unsigned integer where floating-point number is expected"},
      {"a1 05 f7", "record key 5: CBOR undefined where boolean is expected"},
      {"a1 0f 80", "record key 15: CBOR array where map is expected"},
      {"a1 09 a0", "record key 9: CBOR map where array is expected"},
      {"a1 0a a1 0100", "record key 10: CBOR unsigned integer where text map key is expected"},
      {"a1 0a a2 616100 616101", "record key 10: duplicate map key \"a\""},
      {"80", "CBOR array where map is expected"},
      {"a0 00", "1 extra bytes after the CBOR data item"},
      {"a1 07 6561", "CBOR data item is truncated"},
      {"a1 0c 83 60", "CBOR data item is truncated"},
      {"ff", "CBOR break code outside an indefinite-length item"},
      {"1c", "reserved CBOR additional information 28"},
      {"a1 05 f810", "invalid two-byte CBOR simple value 16"},
  };
  for (const auto& c : cases) {
    Everything e;
    auto st = Unmarshal(Hex(c.hex), e);
    ASSERT_FALSE(st.has_value()) << c.hex;
    EXPECT_EQ(st.error().Message(), "decode strict CBOR: " + c.want) << c.hex;
  }
}

TEST(Unmarshal, MalformedInputLeavesTheDestinationAlone) {
  // The whole input is checked before any field is filled.
  Everything e = Sample();
  // Key 1 would turn u16 from 65535 to 0 if fields were filled while scanning; the tag c0 near the
  // very end has to be found first.
  ASSERT_FALSE(Unmarshal(Hex("a3 0100 0700 07c060"), e).has_value());
  EXPECT_EQ(e, Sample());
}

TEST(Unmarshal, LimitsAreInclusive) {
  // Builds depth - 1 one-element arrays around one empty array, which counts as a level itself:
  // nested(16) is fifteen 81 bytes and an 80.
  auto nested = [](int depth) {
    Bytes b(depth - 1, 0x81);
    b.push_back(0x80);
    return b;
  };
  RawCBOR raw;
  EXPECT_TRUE(Unmarshal(nested(16), raw).has_value());
  EXPECT_EQ(raw.data, nested(16));
  auto st = Unmarshal(nested(17), raw);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "decode strict CBOR: CBOR nesting exceeds 16 levels");

  std::vector<int> list;
  Bytes arr64 = Hex("9840");
  arr64.resize(arr64.size() + 64, 0x01);
  ASSERT_TRUE(Unmarshal(arr64, list).has_value());
  EXPECT_EQ(list.size(), 64u);

  std::map<std::string, int> map;
  Bytes map64 = Hex("b840");
  for (int i = 0; i < 64; ++i) {
    const Bytes pair = *Marshal(std::map<std::string, int>{{std::to_string(i), i}});
    // Skips the one-byte head a1 of each single-pair map and keeps only the key and value, 64 of
    // which follow the shared b8 40 head.
    map64.insert(map64.end(), pair.begin() + 1, pair.end());
  }
  ASSERT_TRUE(Unmarshal(map64, map).has_value());
  EXPECT_EQ(map.size(), 64u);

  // Callers with longer lists pass their own bounds.
  Bytes arr100 = Hex("9864");
  arr100.resize(arr100.size() + 100, 0x02);
  EXPECT_FALSE(Unmarshal(arr100, list).has_value());
  ASSERT_TRUE(UnmarshalWithLimits(arr100, list, {.max_array = 4096}).has_value());
  EXPECT_EQ(list.size(), 100u);
}

TEST(Unmarshal, DeepInputStopsAtTheLimit) {
  // Far deeper than any recursion could survive; refused at level 17.
  Bytes deep(65536, 0x81);
  RawCBOR raw;
  auto st = Unmarshal(deep, raw);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "decode strict CBOR: CBOR nesting exceeds 16 levels");
  // The depth bound is now above the input's length, so the scan goes through 65536 levels and
  // fails at the last 81, whose element is absent.
  st = UnmarshalWithLimits(deep, raw, {.max_depth = 1 << 20});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "decode strict CBOR: CBOR data item is truncated");
}

// Refused sequences include overlong forms (c080, e08080), the surrogate eda080, f4908080 above
// U+10FFFF, a cut-off sequence and stray bytes. f48fbfbf is U+10FFFF itself, the last code point
// there is. The encoder must refuse the same strings as the decoder.
TEST(Unmarshal, TextMustBeValidUTF8) {
  const std::pair<const char*, bool> cases[] = {
      {"c3a9", true},  {"e282ac", true},  {"f09f9880", true},  {"f48fbfbf", true},
      {"c080", false}, {"e08080", false}, {"eda080", false},   {"f4908080", false},
      {"e282", false}, {"80", false},     {"f8888080", false}, {"ff", false},
  };
  for (const auto& [hex, valid] : cases) {
    Bytes doc = Hex(hex);
    // Sequences are 1 to 4 bytes long, so the length fits in the head byte: c3a9 becomes 62 c3 a9.
    doc.insert(doc.begin(), static_cast<uint8_t>(0x60 | doc.size()));
    std::string s;
    EXPECT_EQ(Unmarshal(doc, s).has_value(), valid) << hex;
    auto enc = Marshal(std::string(base::AsString(Hex(hex))));
    EXPECT_EQ(enc.has_value(), valid) << hex;
    if (!valid) {
      EXPECT_EQ(enc.error().Message(),
                "encode canonical CBOR: CBOR text string is not valid UTF-8");
    }
  }
}

TEST(Unmarshal, AnyKeyOrderDecodesAndReencodesCanonically) {
  const Bytes canonical = Hex("a3 01 19012c 02 6161 03 f5");
  const Bytes descending = Hex("a3 03 f5 02 780161 01 1a0000012c");
  struct Small {
    uint32_t n = 0;
    std::string s;
    bool b = false;
    bool operator==(const Small&) const = default;
    static constexpr auto Fields() {
      return base::FieldList(base::F(1, "", &Small::n), base::F(2, "", &Small::s),
                             base::F(3, "", &Small::b));
    }
  };
  Small a, b;
  ASSERT_TRUE(Unmarshal(descending, a).has_value());
  ASSERT_TRUE(Unmarshal(canonical, b).has_value());
  EXPECT_EQ(a, (Small{300, "a", true}));
  EXPECT_EQ(*Marshal(a), canonical);
  EXPECT_EQ(*Marshal(a), *Marshal(b));
}

// Starts from Sample() so that null has to reset filled fields, not just leave empty ones alone.
// b0 is the head of a map of 16 pairs.
TEST(Unmarshal, NullLeavesFieldsEmpty) {
  Everything e = Sample();
  std::string nulls = "b0";
  for (int k = 1; k <= 16; ++k) nulls += HexOf(Bytes{uint8_t(k)}) + "f6";
  ASSERT_TRUE(Unmarshal(Hex(nulls), e).has_value());
  Everything want;
  want.raw = RawCBOR{Hex("f6")};  // RawCBOR keeps the item it was given
  EXPECT_EQ(e, want);
}

TEST(RoundTrip, EveryFieldKind) {
  const Everything e = Sample();
  auto enc = Marshal(e);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  Everything back;
  ASSERT_TRUE(Unmarshal(*enc, back).has_value());
  EXPECT_EQ(back, e);
  EXPECT_EQ(*Marshal(back), *enc);
  // Spot-check the parts whose form is easy to get wrong.
  const std::string hex = HexOf(*enc);
  EXPECT_NE(hex.find(HexOf(Hex("0a a3 6161 20 626262 02 63636363 03"))), std::string::npos);
  EXPECT_NE(hex.find(HexOf(Hex("0b 40 0c 80 0d 07 0e 82016161"))), std::string::npos);
}

struct Envelope {
  uint8_t kind = 0;
  RawCBOR body;
  bool operator==(const Envelope&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Envelope::kind), base::F(2, "", &Envelope::body));
  }
};

// 19 00 01 and 78 01 61 are long forms of 1 and "a". Decoding to a value and encoding it again
// would shorten them, so the equality with doc shows that the bytes themselves are kept.
TEST(RawCBOR, KeepsAndWritesTheExactItem) {
  // The body is not canonical; it travels unchanged both ways.
  const Bytes doc = Hex("a2 01 01 02 82 190001 780161");
  Envelope e;
  ASSERT_TRUE(Unmarshal(doc, e).has_value());
  EXPECT_EQ(HexOf(e.body.data), HexOf(Hex("82 190001 780161")));
  EXPECT_EQ(*Marshal(e), doc);

  // A RawCBOR with no bytes is written as null, since the key still needs a value after it.
  EXPECT_EQ(Encoded(Envelope{}), HexOf(Hex("a2 0100 02f6")));

  const std::pair<const char*, const char*> bad[] = {
      {"8201", "CBOR data item is truncated"},
      {"0101", "1 extra bytes after the CBOR data item"},
      {"c0 60", "CBOR tag 0 is not allowed"},
      {"9f ff", "indefinite-length CBOR array is not allowed"},
  };
  // The encoder checks raw bytes before accepting them: 82 01 would otherwise swallow whatever
  // follows, and 01 01 would shift the pairs of the enclosing map.
  for (const auto& [hex, why] : bad) {
    auto enc = Marshal(Envelope{1, RawCBOR{Hex(hex)}});
    ASSERT_FALSE(enc.has_value()) << hex;
    EXPECT_EQ(enc.error().Message(),
              std::string("encode canonical CBOR: record key 2: RawCBOR is not one well-formed "
                          "data item: ") +
                  why);
  }
}

}  // namespace
}  // namespace quarrix::codec
