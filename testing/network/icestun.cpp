/*
 * Builds, parses and verifies STUN messages as raw bytes. Encode writes the header and attributes,
 * then appends the integrity and fingerprint attributes, each computed over everything before it
 * with the header length already counting the new attribute. Decode checks framing alone;
 * Authentic works on the raw bytes and repeats the length adjustment to verify both closing
 * attributes. XorAddress and ParseXorAddress are inverses for the same transaction id.
 */
#include "testing/network/icestun.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace quarrix::testing::icestun {
namespace {

constexpr uint32_t kCookie = 0x2112A442;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kHeader = 20;

void Put16(base::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(base::Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// body counts the bytes after the 20-byte header.
void SetLength(base::Bytes& b, size_t body) {
  b[2] = static_cast<uint8_t>(body >> 8);
  b[3] = static_cast<uint8_t>(body);
}

// The length field holds the size without padding, while zeros fill up to a multiple of four. A
// 5-byte value takes 4 + 5 + 3 = 12 bytes and is announced as 5. Padding by total size works
// because the header is itself a multiple of four.
void PutAttr(base::Bytes& b, uint16_t type, base::ByteView v) {
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

uint32_t Crc32(base::ByteView data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    c ^= byte;
    // 0u - 1 is all ones and 0u - 0 is zero, so the polynomial is applied only when the low bit is
    // set.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

std::array<uint8_t, 20> HmacSha1(std::string_view key, base::ByteView data) {
  std::array<uint8_t, 20> out{};
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(),
            data.size(), out.data(), out.size(), &n);
  return out;
}

// Offsets of each attribute's header, or nothing when the body is malformed.
std::optional<std::vector<std::pair<uint16_t, size_t>>> Walk(base::ByteView b) {
  std::vector<std::pair<uint16_t, size_t>> out;
  size_t off = kHeader;
  while (off < b.size()) {
    if (off + 4 > b.size()) return std::nullopt;
    const uint16_t len = Get16(&b[off + 2]);
    // Rounds the value up to its padding: a length of 5 advances 4 + 8 bytes. A last attribute
    // whose padding is cut off therefore counts as malformed.
    const size_t next = off + 4 + ((len + 3u) & ~3u);
    if (next > b.size()) return std::nullopt;
    out.emplace_back(Get16(&b[off]), off);
    off = next;
  }
  return out;
}

}  // namespace

// Returns the first match; the pointer goes stale when Add grows the list.
const base::Bytes* Message::Find(uint16_t attr) const {
  for (const auto& [t, v] : attrs)
    if (t == attr) return &v;
  return nullptr;
}

TxID NewTxID() {
  TxID id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

bool IsSTUN(base::ByteView b) {
  // The size test comes first because the cookie is read from bytes 4 to 7. The mask tests the two
  // top bits, so first bytes 0 to 63 pass.
  return b.size() >= kHeader && (b[0] & 0xC0) == 0 && Get32(&b[4]) == kCookie;
}

base::Bytes Encode(const Message& m, std::string_view key) {
  base::Bytes b;
  Put16(b, m.type);
  Put16(b, 0);
  Put32(b, kCookie);
  b.insert(b.end(), m.txid.begin(), m.txid.end());
  for (const auto& [t, v] : m.attrs) PutAttr(b, t, v);
  if (!key.empty()) {
    // 24 is the integrity attribute, a 4-byte header and a 20-byte MAC; the 8 below is the
    // fingerprint's 4 + 4. With no other attributes the length is 24 for the MAC and 44 - 20 + 8 =
    // 32 for the CRC, which is also its final value.
    SetLength(b, b.size() - kHeader + 24);
    const auto mac = HmacSha1(key, b);
    PutAttr(b, kMessageIntegrity, mac);
  }
  SetLength(b, b.size() - kHeader + 8);
  base::Bytes crc;
  Put32(crc, Crc32(b) ^ kFingerprintXor);
  PutAttr(b, kFingerprint, crc);
  return b;
}

std::optional<Message> Decode(base::ByteView b) {
  // IsSTUN guarantees 20 bytes, so the subtraction cannot wrap. Trailing bytes beyond the
  // announced length are refused.
  if (!IsSTUN(b) || Get16(&b[2]) != b.size() - kHeader) return std::nullopt;
  auto attrs = Walk(b);
  if (!attrs) return std::nullopt;
  Message m;
  m.type = Get16(&b[0]);
  std::memcpy(m.txid.data(), &b[8], m.txid.size());
  for (const auto& [t, off] : *attrs) m.Add(t, b.subspan(off + 4, Get16(&b[off + 2])));
  return m;
}

bool Authentic(base::ByteView raw, std::string_view key) {
  auto attrs = Walk(raw);
  if (!attrs || attrs->size() < 2) return false;
  const auto [fp_type, fp_off] = attrs->back();
  const auto [mi_type, mi_off] = (*attrs)[attrs->size() - 2];
  if (fp_type != kFingerprint || mi_type != kMessageIntegrity) return false;
  if (Get16(&raw[fp_off + 2]) != 4 || Get16(&raw[mi_off + 2]) != 20) return false;
  if (Get32(&raw[fp_off + 4]) != (Crc32(raw.first(fp_off)) ^ kFingerprintXor)) return false;
  base::Bytes signed_part(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(mi_off));
  // The MAC was made before the fingerprint existed, so the length is set back to end at the
  // integrity attribute. The copy leaves raw untouched.
  SetLength(signed_part, mi_off - kHeader + 24);
  const auto mac = HmacSha1(key, signed_part);
  return std::memcmp(mac.data(), &raw[mi_off + 4], mac.size()) == 0;
}

base::Bytes XorAddress(const base::IPPort& a, const TxID& txid) {
  base::Bytes v{0, static_cast<uint8_t>(a.ip.Is4() ? 1 : 2)};
  // The port is masked with the cookie's high half: 0x1234 becomes 0x3326.
  Put16(v, static_cast<uint16_t>(a.port ^ (kCookie >> 16)));
  base::Bytes mask;
  Put32(mask, kCookie);
  mask.insert(mask.end(), txid.begin(), txid.end());
  const base::ByteView ip = a.ip.Bytes();
  // The mask is the cookie followed by the transaction id, 16 bytes in all, so an IPv4 address
  // meets the cookie alone and an IPv6 address uses the whole mask.
  for (size_t i = 0; i < ip.size(); ++i) v.push_back(ip[i] ^ mask[i]);
  return v;
}

std::optional<base::IPPort> ParseXorAddress(base::ByteView v, const TxID& txid) {
  if (v.size() != 8 && v.size() != 20) return std::nullopt;
  const bool v4 = v[1] == 1;
  // Family 1 must come with 8 bytes and any other family with 20.
  if (v4 != (v.size() == 8)) return std::nullopt;
  base::Bytes mask;
  Put32(mask, kCookie);
  mask.insert(mask.end(), txid.begin(), txid.end());
  base::IPPort out;
  out.port = static_cast<uint16_t>(Get16(&v[2]) ^ (kCookie >> 16));
  if (v4) {
    std::array<uint8_t, 4> ip{};
    for (size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ mask[i];
    out.ip = base::IP::V4(ip);
  } else {
    std::array<uint8_t, 16> ip{};
    for (size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    out.ip = base::IP::V6(ip);
  }
  return out;
}

}  // namespace quarrix::testing::icestun
