/*
 * Tests the STUN codec from three sides: fixed messages with known fields and checksums, messages
 * encoded here and parsed back, and damaged datagrams that must be refused. The fixed messages
 * matter because a round trip alone would not notice an error that Encode and Parse share.
 */
#include "internal/transport/icequic/stun.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace quarrix::transport::icequic::stun {
namespace {

// Drops spaces and newlines first, so a vector can be split up for reading.
base::Bytes Hex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != '\n') clean += c;
  }
  return *base::HexDecode(clean);
}

// Known answers from the STUN test vectors (RFC 5769).
const base::Bytes kRequest =
    Hex("000100582112a442b7e7a701bc34d686fa87dfae"
        "802200105354554e20746573742063 6c69656e74"
        "002400046e0001ff"
        "80290008932ff9b151263b36"
        "000600096576746a3a68367659202020"
        "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
        "80280004e57a3bcf");
const base::Bytes kResponse =
    Hex("0101003c2112a442b7e7a701bc34d686fa87dfae"
        "8022000b7465737420766563746f7220"
        "002000080001a147e112a643"
        "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
        "80280004c07d4c96");
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(STUN, KnownAnswers) {
  auto req = Parse(kRequest);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->type, kBindingRequest);
  // The username is nine bytes followed by three 0x20 padding bytes; the declared length must keep
  // those out of the value.
  EXPECT_EQ(base::AsString(req->Find(kUsername)->value), "evtj:h6vY");
  EXPECT_EQ(req->Uint32(kPriority), 0x6e0001ffu);
  EXPECT_EQ(req->Uint64(kIceControlled), 0x932ff9b151263b36u);
  // The MAC covers the padding as sent. Encoding the message again would pad with zeros and give
  // another MAC, so this passes only if the check hashes the raw bytes.
  EXPECT_TRUE(CheckIntegrity(kRequest, *req, base::AsBytes(kPassword)));
  EXPECT_FALSE(CheckIntegrity(kRequest, *req, base::AsBytes("wrong")));
  EXPECT_TRUE(CheckFingerprint(kRequest, *req));

  auto resp = Parse(kResponse);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->type, kBindingSuccess);
  // The stored port 0xa147 XOR 0x2112 is 0x8055, or 32853; e112a643 XOR the cookie is c0000201, or
  // 192.0.2.1.
  EXPECT_EQ(resp->MappedAddress()->String(), "192.0.2.1:32853");
  EXPECT_TRUE(CheckIntegrity(kResponse, *resp, base::AsBytes(kPassword)));
  EXPECT_TRUE(CheckFingerprint(kResponse, *resp));

  // Any flipped bit breaks integrity or fingerprint.
  for (size_t i = 0; i < kResponse.size(); ++i) {
    base::Bytes bad = kResponse;
    bad[i] ^= 0x01;
    auto m = Parse(bad);
    // A refusal by Parse counts as detection, for example when the flip hits the cookie or the
    // length.
    if (!m) continue;
    // Both checks are needed together: a flip in the final four bytes leaves the MAC valid and
    // only the fingerprint fails.
    EXPECT_FALSE(CheckIntegrity(bad, *m, base::AsBytes(kPassword)) && CheckFingerprint(bad, *m))
        << i;
  }
}

TEST(STUN, EncodeRoundTrip) {
  Message m;
  m.type = kBindingRequest;
  for (size_t i = 0; i < m.id.size(); ++i) m.id[i] = uint8_t(i * 7);
  m.Add(kUsername, base::AsBytes("remote:local"));  // padded to 12 bytes
  m.AddUint32(kPriority, 1853824767);
  m.AddUint64(kIceControlling, 0x0102030405060708u);
  // An attribute without a value takes just its four header bytes, and Find must still report it.
  m.Add(kUseCandidate, {});
  const base::Bytes key = base::ToBytes("a-password-of-22-bytes");
  // One address per family, as IPv4 is masked by the cookie only and IPv6 by the cookie and the
  // id.
  for (const char* addr : {"203.0.113.7:40000", "[2001:db8::1]:9000"}) {
    Message r;
    r.type = kBindingSuccess;
    r.id = m.id;
    r.AddXorAddress(*base::ParseIPPort(addr));
    auto raw = Encode(r, key, true);
    auto back = Parse(raw);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->MappedAddress()->String(), addr);
    EXPECT_TRUE(CheckIntegrity(raw, *back, key));
    EXPECT_TRUE(CheckFingerprint(raw, *back));
  }
  auto raw = Encode(m, key, true);
  EXPECT_TRUE(LooksLikeSTUN(raw));
  auto back = Parse(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(base::AsString(back->Find(kUsername)->value), "remote:local");
  EXPECT_TRUE(back->Find(kUseCandidate));
  EXPECT_EQ(back->Uint64(kIceControlling), 0x0102030405060708u);
  EXPECT_TRUE(CheckIntegrity(raw, *back, key));
  EXPECT_TRUE(CheckFingerprint(raw, *back));
  // Without integrity and fingerprint neither check passes.
  auto plain = Encode(m, {}, false);
  auto p = Parse(plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(CheckIntegrity(plain, *p, key));
  EXPECT_FALSE(CheckFingerprint(plain, *p));
}

// The base message is 28 bytes, a header and a FINGERPRINT, with a length field of 8. The edited
// cases each change one property of it.
TEST(STUN, RefusesMalformed) {
  base::Bytes good = Encode(Message{.type = kBindingRequest}, {}, true);
  struct Case {
    const char* name;
    base::Bytes data;
  } cases[] = {
      {"short", base::Bytes(good.begin(), good.begin() + 19)},
      {"top bits",
       [&] {
         auto b = good;
         b[0] |= 0x80;
         return b;
       }()},
      {"cookie",
       [&] {
         auto b = good;
         b[4] ^= 1;
         return b;
       }()},
      {"length not a multiple of 4",
       [&] {
         auto b = good;
         // The length becomes 9 and one byte is added, so length and datagram still agree and only
         // the multiple-of-four rule refuses it.
         b[3] += 1;
         b.push_back(0);
         return b;
       }()},
      {"length beyond datagram",
       [&] {
         auto b = good;
         // The header now claims 12 bytes where 8 follow.
         b[3] += 4;
         return b;
       }()},
      {"attribute beyond message", Hex("000100082112a442000000000000000000000000000600ff41414141")},
      {"truncated attribute header", Hex("000100042112a4420000000000000000000000000006")},
  };
  // In "attribute beyond message" the header length is right, but the attribute claims 255 bytes
  // with four left.
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.data)) << c.name;
  // The first byte, 0x40, has one of the two top bits set, which is enough to refuse it.
  EXPECT_FALSE(LooksLikeSTUN(base::AsBytes("\x40 quic long header padding...")));
  Message none;
  EXPECT_FALSE(none.MappedAddress());
  Message bad;
  // Eight bytes is the right size for IPv4, so it is the family, 3, that gets this refused.
  bad.Add(kXorMappedAddress, Hex("0003000000000000"));
  EXPECT_FALSE(bad.MappedAddress());
}

}  // namespace
}  // namespace quarrix::transport::icequic::stun
