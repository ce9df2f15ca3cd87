// STUN messages (RFC 8489): the binding method with the attributes ICE
// connectivity checks and server-reflexive discovery use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

namespace quarrix::transport::icequic::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Message types of the binding method.
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingIndication = 0x0011;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

// Attribute types.
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  base::Bytes value;
  size_t offset = 0;  // of its header within the message, set by Parse
};

struct Message {
  uint16_t type = 0;
  TransactionID id{};
  std::vector<Attribute> attributes;

  // The first attribute of that type, or nullptr.
  const Attribute* Find(uint16_t type) const;
  void Add(uint16_t type, base::ByteView value);
  void AddUint32(uint16_t type, uint32_t v);
  void AddUint64(uint16_t type, uint64_t v);
  void AddXorAddress(const base::IPPort& addr);
  std::optional<uint32_t> Uint32(uint16_t type) const;
  std::optional<uint64_t> Uint64(uint16_t type) const;
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS from old servers.
  base::Result<base::IPPort> MappedAddress() const;
};

// True when a datagram looks like STUN: the first two bits zero and the
// magic cookie in place; other traffic on the socket is not STUN.
bool LooksLikeSTUN(base::ByteView datagram);

// Serialises m; with an integrity key, MESSAGE-INTEGRITY follows the
// attributes, and with fingerprint FINGERPRINT ends the message.
base::Bytes Encode(const Message& m, base::ByteView integrity_key, bool fingerprint);

// Parses one datagram strictly: header, lengths, padding and attribute
// bounds. Integrity and fingerprint are checked separately.
base::Result<Message> Parse(base::ByteView datagram);

// MESSAGE-INTEGRITY of the parsed raw datagram matches the key.
bool CheckIntegrity(base::ByteView raw, const Message& m, base::ByteView key);
// FINGERPRINT is present, last, and matches.
bool CheckFingerprint(base::ByteView raw, const Message& m);

}  // namespace quarrix::transport::icequic::stun
