/*
 * Converts between STUN messages and their wire bytes. Encode writes the header with a zero
 * length, then the attributes, the HMAC and the CRC, and patches the length last. Parse goes the
 * other way and records where each attribute starts. The two checks use those offsets to cut the
 * raw datagram back to what the sender hashed, so they need the same bytes that the Message was
 * parsed from. The address methods also depend on the message's transaction id, which is part of
 * the IPv6 mask.
 */
#include "internal/transport/icequic/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quarrix::transport::icequic::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegritySize = 20;

void Put16(base::Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(base::Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Set16(base::Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// Reflected table-driven CRC-32; the table is built once, on the first call.
uint32_t Crc32(base::ByteView data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The length field holds the unpadded size: a 9-byte value is written with length 9 and followed
// by three zero bytes. Padding is measured on the whole buffer, which works because the 20-byte
// header and each earlier attribute end on a multiple of four.
void AppendAttribute(base::Bytes& out, uint16_t type, base::ByteView value) {
  Put16(out, type);
  Put16(out, uint16_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

std::array<uint8_t, kIntegritySize> HmacSha1(base::ByteView key, base::ByteView data) {
  std::array<uint8_t, kIntegritySize> mac{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// The message's first `end` bytes with the header length rewritten as if
// the message ended after `through` bytes.
base::Bytes Prefix(base::ByteView raw, size_t end, size_t through) {
  base::Bytes b(raw.begin(), raw.begin() + end);
  // With 40 bytes so far and a 24-byte integrity attribute to come, `end` is 40 and `through` 64:
  // 40 bytes are hashed, under a header length of 44.
  Set16(b, 2, uint16_t(through - kHeaderSize));
  return b;
}

}  // namespace

const Attribute* Message::Find(uint16_t t) const {
  for (const auto& a : attributes) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

void Message::Add(uint16_t t, base::ByteView value) {
  attributes.push_back({t, base::Bytes(value.begin(), value.end()), 0});
}

void Message::AddUint32(uint16_t t, uint32_t v) {
  base::Bytes b;
  Put32(b, v);
  Add(t, b);
}

void Message::AddUint64(uint16_t t, uint64_t v) {
  base::Bytes b;
  Put32(b, uint32_t(v >> 32));
  Put32(b, uint32_t(v));
  Add(t, b);
}

// Set id before calling this: an IPv4 address is masked with the cookie alone, but an IPv6 one
// also with the 12 id bytes. Port 40000 (0x9C40) is stored as 0xBD52.
void Message::AddXorAddress(const base::IPPort& addr) {
  base::Bytes b{0, uint8_t(addr.ip.Is4() ? 1 : 2)};
  Put16(b, uint16_t(addr.port ^ (kMagicCookie >> 16)));
  base::Bytes mask;
  Put32(mask, kMagicCookie);
  mask.insert(mask.end(), id.begin(), id.end());
  const auto ip = addr.ip.Bytes();
  for (size_t i = 0; i < ip.size(); ++i) b.push_back(ip[i] ^ mask[i]);
  Add(kXorMappedAddress, b);
}

std::optional<uint32_t> Message::Uint32(uint16_t t) const {
  const Attribute* a = Find(t);
  // A value of the wrong size is reported just like a missing attribute.
  if (!a || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

std::optional<uint64_t> Message::Uint64(uint16_t t) const {
  const Attribute* a = Find(t);
  if (!a || a->value.size() != 8) return std::nullopt;
  return uint64_t(Get32(a->value.data())) << 32 | Get32(a->value.data() + 4);
}

base::Result<base::IPPort> Message::MappedAddress() const {
  const Attribute* a = Find(kXorMappedAddress);
  const bool xored = a != nullptr;
  if (!a) a = Find(kMappedAddress);
  if (!a) return base::Error("STUN message has no mapped address");
  const auto& v = a->value;
  if (v.size() < 4) return base::Error("STUN mapped address is too short");
  const uint8_t family = v[1];
  // An unknown family gives n = 0 and is refused; a known one must fill the value exactly.
  const size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || v.size() != 4 + n) return base::Error("STUN mapped address is malformed");
  base::Bytes mask;
  Put32(mask, kMagicCookie);
  mask.insert(mask.end(), id.begin(), id.end());
  uint16_t port = Get16(v.data() + 2);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < n; ++i) ip[i] = xored ? v[4 + i] ^ mask[i] : v[4 + i];
  if (xored) port ^= uint16_t(kMagicCookie >> 16);
  if (n == 4) return base::IPPort{base::IP::V4({ip[0], ip[1], ip[2], ip[3]}), port};
  return base::IPPort{base::IP::V6(ip), port};
}

bool LooksLikeSTUN(base::ByteView d) {
  // The size test comes first so that the later reads stay inside the datagram.
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && Get32(d.data() + 4) == kMagicCookie;
}

base::Bytes Encode(const Message& m, base::ByteView key, bool fingerprint) {
  base::Bytes out;
  Put16(out, m.type);
  Put16(out, 0);
  Put32(out, kMagicCookie);
  out.insert(out.end(), m.id.begin(), m.id.end());
  for (const auto& a : m.attributes) AppendAttribute(out, a.type, a.value);
  // An empty key means no MESSAGE-INTEGRITY at all, not a MAC under an empty key.
  if (!key.empty()) {
    const size_t start = out.size();
    const auto mac = HmacSha1(key, Prefix(out, start, start + 4 + kIntegritySize));
    AppendAttribute(out, kMessageIntegrity, mac);
  }
  // This has to follow the integrity step, since the CRC covers that attribute too. The 8 is a
  // 4-byte attribute header plus the 4-byte CRC.
  if (fingerprint) {
    const size_t start = out.size();
    const uint32_t crc = Crc32(Prefix(out, start, start + 8)) ^ kFingerprintXor;
    base::Bytes v;
    Put32(v, crc);
    AppendAttribute(out, kFingerprint, v);
  }
  Set16(out, 2, uint16_t(out.size() - kHeaderSize));
  return out;
}

base::Result<Message> Parse(base::ByteView d) {
  if (!LooksLikeSTUN(d)) return base::Error("not a STUN message");
  const size_t length = Get16(d.data() + 2);
  // The length must account for the datagram exactly, so trailing bytes are refused as well.
  if (length % 4 != 0 || kHeaderSize + length != d.size()) {
    return base::Error("STUN message length does not match the datagram");
  }
  Message m;
  m.type = Get16(d.data());
  std::copy(d.begin() + 8, d.begin() + 20, m.id.begin());
  size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return base::Error("STUN attribute header is truncated");
    const uint16_t type = Get16(d.data() + at);
    const size_t len = Get16(d.data() + at + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    // Compares with the bytes left rather than adding to `at`; the check above ensures four
    // remain, so the subtraction can't wrap.
    if (padded > d.size() - at - 4) return base::Error("STUN attribute exceeds the message");
    m.attributes.push_back({type, base::Bytes(d.begin() + at + 4, d.begin() + at + 4 + len), at});
    at += 4 + padded;
  }
  return m;
}

// Hashes only the bytes before the first MESSAGE-INTEGRITY, with the length rewritten to end at
// that attribute. That is why a FINGERPRINT added afterwards doesn't disturb the MAC.
bool CheckIntegrity(base::ByteView raw, const Message& m, base::ByteView key) {
  const Attribute* a = m.Find(kMessageIntegrity);
  if (!a || a->value.size() != kIntegritySize || a->offset + 4 + kIntegritySize > raw.size()) {
    return false;
  }
  const auto mac = HmacSha1(key, Prefix(raw, a->offset, a->offset + 4 + kIntegritySize));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't show how much
  // of a MAC matched.
  return CRYPTO_memcmp(mac.data(), a->value.data(), kIntegritySize) == 0;
}

bool CheckFingerprint(base::ByteView raw, const Message& m) {
  if (m.attributes.empty()) return false;
  const Attribute& a = m.attributes.back();
  // The offset test ties the attribute to the end of raw: its eight bytes must be the last ones.
  if (a.type != kFingerprint || a.value.size() != 4 || a.offset + 8 != raw.size()) return false;
  const uint32_t want = Crc32(Prefix(raw, a.offset, a.offset + 8)) ^ kFingerprintXor;
  return Get32(a.value.data()) == want;
}

}  // namespace quarrix::transport::icequic::stun
