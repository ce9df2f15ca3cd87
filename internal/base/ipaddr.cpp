/*
 * Classifies, prints and parses IP addresses, and handles them with ports and prefixes. The
 * address-class predicates first call Unmapped, so an IPv4 address carried inside IPv6 is judged
 * by the IPv4 ranges. Parsing, printing and prefix matching keep the mapped form as IPv6.
 * ParseIPPort removes the port and brackets, then relies on ParseIP for the address itself.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

namespace quarrix::base {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True when a and b agree in their first `bits` bits.
bool SameBits(const uint8_t* a, const uint8_t* b, int bits) {
  // Whole bytes are compared until fewer than 8 bits remain, then only the top ones. For 12 bits
  // the masks are 0xff and 0xf0, so 172.16 matches 172.16 through 172.31.
  for (int i = 0; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Both b and prefix must hold enough bytes to cover bits, since SameBits checks no lengths; 12
// bits need two bytes.
bool HasPrefix(ByteView b, std::initializer_list<uint8_t> prefix, int bits) {
  return SameBits(b.data(), prefix.begin(), bits);
}

}  // namespace

IP IP::V4(const std::array<uint8_t, 4>& b) {
  IP ip;
  ip.len_ = 4;
  std::memcpy(ip.b_.data(), b.data(), 4);
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IP ip;
  ip.len_ = 16;
  ip.b_ = b;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IP::Is4In6() const {
  return Is6() && std::memcmp(b_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

IP IP::Unmapped() const {
  if (!Is4In6()) return *this;
  // The result is a fresh IPv4 value, so a zone on the mapped address is dropped.
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

bool IP::IsUnspecified() const {
  IP u = Unmapped();
  if (!u.Valid()) return false;
  for (uint8_t c : u.Bytes()) {
    if (c != 0) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  IP u = Unmapped();
  if (u.Is4()) return u.b_[0] == 127;
  return u.Is6() && HasPrefix(u.Bytes(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}

bool IP::IsMulticast() const {
  IP u = Unmapped();
  // The top four bits of 224 cover first bytes 224 to 239.
  if (u.Is4()) return HasPrefix(u.Bytes(), {224}, 4);
  return u.Is6() && u.b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  IP u = Unmapped();
  if (u.Is4()) return HasPrefix(u.Bytes(), {169, 254}, 16);
  // Ten bits cover fe80 through febf.
  return u.Is6() && HasPrefix(u.Bytes(), {0xfe, 0x80}, 10);
}

bool IP::IsPrivate() const {
  IP u = Unmapped();
  if (u.Is4()) {
    return HasPrefix(u.Bytes(), {10}, 8) || HasPrefix(u.Bytes(), {172, 16}, 12) ||
           HasPrefix(u.Bytes(), {192, 168}, 16);
  }
  // Seven bits take in both fc and fd as the first byte.
  return u.Is6() && HasPrefix(u.Bytes(), {0xfc}, 7);
}

bool IP::IsGlobalUnicast() const {
  IP u = Unmapped();
  if (!u.Valid()) return false;
  // Limited broadcast matches none of the ranges tested below, so it is excluded by hand. Private
  // addresses do count as global unicast.
  if (u == V4({255, 255, 255, 255})) return false;
  return !u.IsUnspecified() && !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (!Valid()) return "invalid IP";
  if (Is4()) return Sprintf("%d.%d.%d.%d", b_[0], b_[1], b_[2], b_[3]);
  if (Is4In6()) return "::ffff:" + Unmapped().String();
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of at least two zero groups, the first one on a tie.
  int best = -1, best_len = 1;
  // For 2001:db8:0:0:1:0:0:1 both runs have length 2, so best stays at 2 and the text is
  // 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // The loop's own i++ supplies the last step past the run.
      i += best_len - 1;
      continue;
    }
    // Right after "::" another colon would be wrong, so one is added only between plain groups.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<IP> ParseIP(std::string_view s) {
  auto invalid = [&] { return Errorf("invalid IP address %q", s); };
  // inet_pton reads a C string; an embedded NUL would cut the text short.
  if (s.empty() || s.find('\0') != std::string_view::npos) return invalid();
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return invalid();
  }
  const std::string text(s);
  if (text.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b;
    // glibc's inet_pton refuses leading zeros and short forms, as wanted.
    if (!zone.empty() || ::inet_pton(AF_INET, text.c_str(), b.data()) != 1) return invalid();
    return IP::V4(b);
  }
  std::array<uint8_t, 16> b;
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return invalid();
  return IP::V6(b, std::move(zone));
}

std::string IPPort::String() const {
  if (ip.Is6()) return Sprintf("[%s]:%d", ip.String(), port);
  return Sprintf("%s:%d", ip.String(), port);
}

Result<IPPort> ParseIPPort(std::string_view s) {
  auto invalid = [&] { return Errorf("invalid IP and port %q", s); };
  // The last colon is the separator, since an IPv6 host has colons of its own.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);

  auto ip = ParseIP(host);
  // Brackets must go with IPv6 and only with it: "[::1]:80" passes, while "::1:80" splits into
  // "::1" and "80" and is refused.
  if (!ip || ip->Is6() != bracketed) return invalid();

  // Five digits keep n at 99999 or less, so it cannot overflow before the range check; leading
  // zeros are accepted.
  if (port.empty() || port.size() > 5) return invalid();
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    n = n * 10 + uint32_t(c - '0');
  }
  if (n > 65535) return invalid();
  return IPPort{*ip, uint16_t(n)};
}

bool IPPrefix::Contains(const IP& other) const {
  // Families must match, so an IPv4 prefix does not contain a mapped IPv6 address.
  if (!ip.Valid() || ip.Is4() != other.Is4() || ip.Is6() != other.Is6()) return false;
  if (bits < 0 || bits > int(ip.Bytes().size()) * 8) return false;
  // Zero bits match every address of the family, and zones are not compared.
  return SameBits(ip.Bytes().data(), other.Bytes().data(), bits);
}

}  // namespace quarrix::base
