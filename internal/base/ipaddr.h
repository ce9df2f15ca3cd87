// IP address literals: parsing, the standard text form, prefixes and the
// address classes that policy checks ask about.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::base {

// An IPv4 or IPv6 address; an IPv6 address may carry a zone ("fe80::1%eth0").
// A default-constructed IP is neither (invalid).
class IP {
 public:
  IP() = default;
  static IP V4(const std::array<uint8_t, 4>& b);
  static IP V6(const std::array<uint8_t, 16>& b, std::string zone = {});

  bool Valid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  // An IPv4 address written in IPv6 form (::ffff:a.b.c.d).
  bool Is4In6() const;
  const std::string& Zone() const { return zone_; }
  // 4 or 16 bytes.
  ByteView Bytes() const { return ByteView(b_.data(), len_); }

  // Address classes. An IPv4 address in IPv6 form is classified as the IPv4
  // address it holds.
  bool IsUnspecified() const;
  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsMulticast() const;         // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Neither unspecified, loopback, multicast, link-local nor the IPv4
  // broadcast address; private addresses are global unicast.
  bool IsGlobalUnicast() const;

  // "192.0.2.1", "2001:db8::1" (RFC 5952: lowercase, longest run of two or
  // more zero groups shortened), "::ffff:192.0.2.1", "fe80::1%eth0".
  std::string String() const;

  bool operator==(const IP&) const = default;

 private:
  // The IPv4 address an IPv4-in-IPv6 address holds; otherwise itself.
  IP Unmapped() const;

  uint8_t len_ = 0;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

// Dotted decimal (four fields, no leading zeros) or the IPv6 text forms,
// with an optional "%zone" after an IPv6 address. Nothing else (no blanks,
// no brackets, no host names).
Result<IP> ParseIP(std::string_view s);

// An address and a port: "192.0.2.1:443" or "[2001:db8::1]:443".
struct IPPort {
  IP ip;
  uint16_t port = 0;
  std::string String() const;
  bool operator==(const IPPort&) const = default;
};
// Brackets are required around IPv6 and refused around IPv4; the port is
// decimal, 0 to 65535.
Result<IPPort> ParseIPPort(std::string_view s);

// An address with a mask length, as an interface reports it.
struct IPPrefix {
  IP ip;
  int bits = 0;
  // True when ip is of the prefix's family (zones aside) and agrees with it
  // in the first `bits` bits.
  bool Contains(const IP& ip) const;
  bool operator==(const IPPrefix&) const = default;
};

}  // namespace quarrix::base
