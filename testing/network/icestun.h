// A small STUN codec for the test device (RFC 8489 binding messages with
// the ICE attributes of RFC 8445): what the device needs to answer checks,
// send its own and ask a STUN server for its mapping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/ipaddr.h"

namespace quarrix::testing::icestun {

// The peer's own copy of the STUN numbers: shared code would hide the console's mistakes.

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingIndication = 0x0011;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;

using TxID = std::array<uint8_t, 12>;

struct Message {
  uint16_t type = 0;
  TxID txid{};
  std::vector<std::pair<uint16_t, base::Bytes>> attrs;

  const base::Bytes* Find(uint16_t attr) const;
  void Add(uint16_t attr, base::ByteView value) {
    attrs.emplace_back(attr, base::Bytes(value.begin(), value.end()));
  }
};

TxID NewTxID();
// A first byte of 0 to 3 and the magic cookie.
bool IsSTUN(base::ByteView b);
// Adds MESSAGE-INTEGRITY keyed with key when it is not empty, then FINGERPRINT.
base::Bytes Encode(const Message& m, std::string_view key);
std::optional<Message> Decode(base::ByteView b);
// MESSAGE-INTEGRITY present and right under key; FINGERPRINT present, last and right.
bool Authentic(base::ByteView raw, std::string_view key);

base::Bytes XorAddress(const base::IPPort& a, const TxID& txid);
std::optional<base::IPPort> ParseXorAddress(base::ByteView v, const TxID& txid);

}  // namespace quarrix::testing::icestun
