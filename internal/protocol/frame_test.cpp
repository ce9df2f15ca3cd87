/*
 * Tests the framing in both directions against in-memory readers and writers. Records are written
 * as a length and a payload, then read back whole or undecoded. A scripted writer forces short and
 * failing writes, and hand-written hex gives frames with bad lengths, early ends or payloads that
 * do not fit the record. Error texts are compared exactly, and base::Is checks that the cause
 * survives the added context.
 */
#include "internal/protocol/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/base/encoding.h"

namespace quarrix::protocol {
namespace {

using base::Bytes;

// For literals in the tests only, as value() expects the text to be valid hex.
Bytes Hex(std::string_view hex) { return base::HexDecode(hex).value(); }

struct Hello {
  uint32_t version = 0;
  std::string name;
  Bytes nonce;
  bool operator==(const Hello&) const = default;
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &Hello::version),
                           base::F(2, "name", &Hello::name, base::kOmitEmpty),
                           base::F(3, "nonce", &Hello::nonce));
  }
};

// A single byte string with little around it, so a test can choose the encoded size to the byte.
struct Blob {
  Bytes data;
  static constexpr auto Fields() { return base::FieldList(base::F(1, "", &Blob::data)); }
};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Accepts at most `chunk` bytes per call and fails once `budget` bytes are
// used up; chunk 0 reports a zero-byte write.
class ScriptedWriter final : public base::Writer {
 public:
  ScriptedWriter(size_t chunk, size_t budget) : chunk_(chunk), budget_(budget) {}
  base::Result<size_t> Write(base::ByteView buf) override {
    // Checked before the zero-byte case, so a spent budget gives kBroken whatever the chunk size.
    if (budget_ == 0) return kBroken;
    // With chunk 64 and budget 2, a 4-byte header gets 2 bytes through, and the next call fails.
    const size_t n = std::min({buf.size(), chunk_, budget_});
    data.insert(data.end(), buf.begin(), buf.begin() + n);
    budget_ -= n;
    return n;
  }
  Bytes data;
  static inline const base::Error kBroken{"broken pipe"};

 private:
  size_t chunk_, budget_;
};

TEST(Frame, WriteThenRead) {
  const Hello h{2, "console", {1, 2, 3}};
  base::BufferWriter w;
  ASSERT_TRUE(Write(w, h).has_value());
  const Bytes payload = *codec::Marshal(h);
  // The payload is far below 256 bytes, so the first three length bytes are zero and the last
  // holds the size.
  EXPECT_EQ(w.Data(), Concat({0, 0, 0, uint8_t(payload.size())}, payload));

  base::BufferReader r1(w.Data());
  Hello back;
  ASSERT_TRUE(Read(r1, back).has_value());
  EXPECT_EQ(back, h);

  // A second reader is needed because the first has already consumed the frame.
  base::BufferReader r2(w.Data());
  EXPECT_EQ(ReadPayload(r2).value(), payload);
}

TEST(Frame, WriteSurvivesShortWrites) {
  const Hello h{7, "x", {9}};
  // One byte per call makes every write of more than one byte a short one; the budget is never
  // used up.
  ScriptedWriter w(1, SIZE_MAX);
  ASSERT_TRUE(Write(w, h).has_value());
  base::BufferReader r(w.data);
  Hello back;
  ASSERT_TRUE(Read(r, back).has_value());
  EXPECT_EQ(back, h);
}

TEST(Frame, WriteFailures) {
  const Hello h{1, "", {}};
  struct Case {
    size_t chunk, budget;
    std::string want;
  };
  // A budget of 4 covers exactly the header, so the failure moves to the payload. Chunk 0 makes no
  // progress at all, which must end as an error and not as an endless retry.
  const Case cases[] = {
      {64, 0, "write frame header: broken pipe"},
      {64, 2, "write frame header: broken pipe"},
      {64, 4, "write frame payload: broken pipe"},
      {0, 64, "write frame header: short write"},
  };
  for (const auto& c : cases) {
    ScriptedWriter w(c.chunk, c.budget);
    auto st = Write(w, h);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  ScriptedWriter zero(0, 64);
  EXPECT_TRUE(base::Is(Write(zero, h).error(), base::ErrShortWrite));
}

TEST(Frame, LargestFrame) {
  // Encodes to exactly 65,536 bytes.
  Blob b{Bytes(65531, 0x5a)};
  base::BufferWriter w;
  ASSERT_TRUE(Write(w, b).has_value());
  // The record adds 5 bytes to the data: one for the map, one for the key and three for the byte
  // string's head. 65,531 + 5 is 65,536, and the frame header adds 4 more.
  ASSERT_EQ(w.Data().size(), 4u + 65536u);
  EXPECT_EQ(Bytes(w.Data().begin(), w.Data().begin() + 4), Hex("00010000"));

  base::BufferReader r(w.Data());
  Blob back;
  ASSERT_TRUE(Read(r, back).has_value());
  EXPECT_EQ(back.data, b.data);

  // One byte more is Marshal's error, and nothing reaches the stream.
  b.data.push_back(0);
  base::BufferWriter none;
  auto st = Write(none, b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "encoded document is 65537 bytes, maximum is 65536");
  EXPECT_TRUE(none.Data().empty());
}

TEST(Frame, ReadPayloadOfAnyContent) {
  Bytes frame = Hex("00010000");
  // Bytes of 0xff are not a valid CBOR document, so this passes only because ReadPayload does not
  // decode.
  frame.resize(4 + 65536, 0xff);
  base::BufferReader r(frame);
  auto p = ReadPayload(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 65536u);
}

TEST(Frame, InvalidSizeIsRefusedBeforeReadingOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"00000000", "invalid protocol frame size 0"},
      {"00010001", "invalid protocol frame size 65537"},
      {"ffffffff", "invalid protocol frame size 4294967295"},
  };
  for (const auto& [header, want] : cases) {
    // The ten bytes after the header are there to be left alone; the count below shows that none
    // were read.
    base::BufferReader r(Concat(Hex(header), Bytes(10, 0)));
    auto p = ReadPayload(r);
    ASSERT_FALSE(p.has_value()) << header;
    EXPECT_EQ(p.error().Message(), want);
    EXPECT_EQ(r.Remaining(), 10u);
  }
}

TEST(Frame, EndOfStream) {
  struct Case {
    std::string hex;
    std::string want;
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {"", "read frame header: EOF", &base::ErrEOF},
      {"0000", "read frame header: unexpected EOF", &base::ErrUnexpectedEOF},
      {"00000004a0a0", "read frame payload: unexpected EOF", &base::ErrUnexpectedEOF},
      // Ending right after a header is still inside the frame.
      {"00000004", "read frame payload: unexpected EOF", &base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    base::BufferReader r(Hex(c.hex));
    auto p = ReadPayload(r);
    ASSERT_FALSE(p.has_value()) << c.hex;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(base::Is(p.error(), *c.sentinel)) << c.hex;
    // The two ends must stay distinct: a caller that takes ErrEOF as a normal close would
    // otherwise miss a cut-off frame.
    if (c.sentinel == &base::ErrUnexpectedEOF) {
      EXPECT_FALSE(base::Is(p.error(), base::ErrEOF));
    }
  }
}

TEST(Frame, ReadRefusesPayloadsTheRecordDoesNotAccept) {
  // In the first payload a0 is a complete empty map and 00 is left over. In the second, a1 09 00
  // is a map with key 9, which Hello does not have.
  const std::pair<const char*, const char*> cases[] = {
      {"00000002 a000", "decode strict CBOR: 1 extra bytes after the CBOR data item"},
      {"00000003 a10900", "decode strict CBOR: unknown record key 9"},
  };
  for (const auto& [hex, want] : cases) {
    std::string clean(hex);
    // The space only sets the header apart for the reader and has to go before decoding.
    clean.erase(std::remove(clean.begin(), clean.end(), ' '), clean.end());
    base::BufferReader r(Hex(clean));
    Hello h;
    auto st = Read(r, h);
    ASSERT_FALSE(st.has_value()) << hex;
    EXPECT_EQ(st.error().Message(), want);
  }
}

}  // namespace
}  // namespace quarrix::protocol
