/*
 * Checks the text codecs and the random source against fixed vectors, exact refusal messages and
 * round trips. The four Base64 variants are driven through Codec, a pair of function pointers with
 * a label, so one table can run several of them. The refusal tests compare whole messages, which
 * makes the wording and the reported byte offset part of the contract. Str turns decoded bytes
 * into strings that can be compared with the tables.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarrix::base {
namespace {

struct Codec {
  const char* name;
  std::string (*encode)(ByteView);
  Result<Bytes> (*decode)(std::string_view);
};
const Codec kStd{"std", Base64Encode, Base64Decode};
const Codec kRaw{"raw", Base64RawEncode, Base64RawDecode};
const Codec kURL{"url", Base64URLEncode, Base64URLDecode};
const Codec kRawURL{"rawurl", Base64RawURLEncode, Base64RawURLDecode};

std::string Str(const Bytes& b) { return std::string(AsString(b)); }

TEST(HexTest, Vectors) {
  struct Case {
    // A std::string and not a char pointer, because the last case starts with a NUL byte: it is
    // built with an explicit length of 4, where a C string would end at once.
    std::string plain;
    const char* hex;
  } cases[] = {
      {"", ""},
      {"f", "66"},
      {"foobar", "666f6f626172"},
      {std::string("\x00\x01\xfe\xff", 4), "0001feff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(AsBytes(c.plain)), c.hex);
    auto back = HexDecode(c.hex);
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(Str(*back), c.plain);
  }
  // Upper case is accepted on input (the RFC's own vectors are upper case).
  auto upper = HexDecode("666F6F626172");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(Str(*upper), "foobar");
}

TEST(HexTest, Refusals) {
  struct Case {
    // The \xff case is written as two adjacent literals because a hex escape swallows the hex
    // digits after it, so \xff0 would be read as one escape. Its message shows the byte as code
    // point U+00FF in UTF-8, while NUL gets no quoted form.
    std::string in;
    const char* message;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      // A bad last byte of an odd-length text is the earlier fault.
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\x00\x00", 2), "encoding/hex: invalid byte: U+0000"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"0x00", "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    // Stops the test if decoding succeeded, since calling error() on a result that holds a value
    // is undefined.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Base64Test, RFC4648Vectors) {
  struct Case {
    std::string plain;
    // Bytes fb ff split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60. The
    // first two are the values where the alphabets differ (+/ against -_), and 60 is 8 in both.
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8="},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-"},
  };
  auto unpad = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  for (const auto& c : cases) {
    struct Form {
      const Codec& codec;
      std::string text;
    } forms[] = {{kStd, c.std}, {kRaw, unpad(c.std)}, {kURL, c.url}, {kRawURL, unpad(c.url)}};
    for (const auto& f : forms) {
      EXPECT_EQ(f.codec.encode(AsBytes(c.plain)), f.text) << f.codec.name;
      auto back = f.codec.decode(f.text);
      ASSERT_TRUE(back.has_value())
          << f.codec.name << " " << f.text << ": " << back.error().Message();
      EXPECT_EQ(Str(*back), c.plain) << f.codec.name << " " << f.text;
    }
  }
}

TEST(Base64Test, StrictRefusals) {
  struct Case {
    const Codec& codec;
    std::string in;
    // The offset the decoder must report. In Zh== the h is 33, or 100001, and its low four bits
    // fall below the one decoded byte; they are not zero, so the text is refused, whereas Zg== (g
    // is 32) is the valid form.
    int at;
  } cases[] = {
      // Padding missing, short or in the wrong place.
      {kStd, "Zg", 0},
      {kStd, "Z", 0},
      {kStd, "Zg=", 3},
      {kStd, "Zm9vYg=A", 6},
      {kStd, "=Zm9", 0},
      {kStd, "Z===", 1},
      {kStd, "Zm9v=", 4},
      // Data after the padding.
      {kStd, "Zg==Zg==", 4},
      {kStd, "Zm8=A", 4},
      // Bits below the last byte must be zero.
      {kStd, "Zh==", 2},
      {kStd, "Zm9=", 3},
      {kRaw, "Zh", 0},
      {kRaw, "Zm9", 2},
      // Another variant's alphabet.
      {kStd, "-_8=", 0},
      {kURL, "+/8=", 0},
      {kRaw, "Zm-_", 2},
      {kRawURL, "Zm+/", 2},
      // Padding in the raw forms.
      {kRaw, "Zg==", 2},
      {kRawURL, "Zm8=", 3},
      // A lone sextet cannot carry a byte.
      {kRaw, "Zm9vY", 4},
      // No whitespace or line breaks.
      {kStd, "Zm9v\n", 4},
      {kStd, "Zm\r\n9v", 2},
      {kRawURL, " Zm9v", 0},
  };
  for (const auto& c : cases) {
    auto r = c.codec.decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.codec.name << " " << c.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.codec.name << " " << c.in;
  }
}

// Every byte value, at every length mod 3, survives each variant.
TEST(Base64Test, RoundTripAllBytes) {
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  for (const Codec* c : {&kStd, &kRaw, &kURL, &kRawURL}) {
    // These lengths leave 2, 0 and 1 bytes after the last full group of three, which gives one, no
    // and two padding signs in the padded variants.
    for (size_t len : {size_t{254}, size_t{255}, size_t{256}}) {
      ByteView in(all.data(), len);
      auto back = c->decode(c->encode(in));
      ASSERT_TRUE(back.has_value()) << c->name;
      EXPECT_EQ(*back, Bytes(in.begin(), in.end())) << c->name << " " << len;
    }
  }
}

TEST(RandomTest, SizesAndVariety) {
  EXPECT_TRUE(RandomBytes(0).value().empty());
  EXPECT_EQ(RandomBytes(1 << 20).value().size(), size_t{1} << 20);

  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    std::string h = RandomHex(16).value();
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // Eight draws of 128 bits: a repeat is so unlikely that a smaller set means the source gave the
  // same output twice.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace quarrix::base
