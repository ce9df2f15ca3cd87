// Path versions, options and address classes.
#include <charconv>

#include "internal/session/diagnostic.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::transport::icequic {

// constinit guarantees initialization before any dynamic initializer runs, so other files' static
// objects can use this error.
constinit const base::Error ErrUDPUnavailable{base::Sentinel{}, "ICE UDP path unavailable"};

namespace {

struct Prefixes {
  base::IPPrefix benchmark, global6, teredo, sixToFour;
};

// Parsed once, as the address tests run for every packet filter decision.
const Prefixes& prefixes() {
  // A function-local static is built on first use and only once, even when several threads arrive
  // together.
  static const Prefixes p = [] {
    auto prefix = [](std::string_view ip, int bits) {
      return base::IPPrefix{*base::ParseIP(ip), bits};
    };
    return Prefixes{prefix("198.18.0.0", 15), prefix("2000::", 3), prefix("2001::", 32),
                    prefix("2002::", 16)};
  }();
  return p;
}

bool InBenchmarkRange(const base::IP& ip) { return ip.Is4() && prefixes().benchmark.Contains(ip); }

}  // namespace

base::IP Unmap(const base::IP& ip) {
  if (!ip.Is4In6()) return ip;
  const auto b = ip.Bytes();
  return base::IP::V4({b[12], b[13], b[14], b[15]});
}

// Accepts IPv4 only, private ranges included. The benchmark range still passes here;
// usableCandidateIP and usableIP take it out.
bool allowedIP(const base::IP& ip, bool include_loopback) {
  if (!ip.Is4() || !ip.Zone().empty()) return false;
  if (ip.IsUnspecified() || ip.IsMulticast() || ip.IsLinkLocalUnicast()) return false;
  if (ip.IsLoopback()) return include_loopback;
  return ip.IsGlobalUnicast();
}

bool usableCandidateIP(const base::IP& ip, bool include_loopback) {
  return allowedIP(ip, include_loopback) && !InBenchmarkRange(ip);
}

// The IPv4 rule is the same for every path version; native IPv6 needs version 2 or later.
bool allowedCandidateIP(const base::IP& ip, const Options& opts) {
  if (allowedIP(ip, opts.IncludeLoopback)) return true;
  if (opts.EffectiveVersion() < 2) return false;
  if (!ip.Is6() || ip.Is4In6() || !ip.Zone().empty()) return false;
  // Loopback has to be decided here, because ::1 lies outside 2000::/3 and would fail the test
  // below even when loopback is allowed.
  if (ip.IsLoopback()) return opts.IncludeLoopback;
  const Prefixes& p = prefixes();
  // 2000::/3 contains the Teredo and 6to4 ranges, so both tunnel prefixes have to be excluded
  // separately.
  return p.global6.Contains(ip) && !p.teredo.Contains(ip) && !p.sixToFour.Contains(ip) &&
         ip.IsGlobalUnicast() && !ip.IsPrivate();
}

bool usableIP(const base::IP& ip, const Options& opts) {
  return allowedCandidateIP(ip, opts) && !InBenchmarkRange(ip);
}

// The highest known label wins, whatever the order of the list. Zero means that none was found.
uint16_t VersionForCapabilities(const std::vector<std::string>& labels) {
  auto has = [&](std::string_view want) {
    for (const auto& l : labels) {
      if (l == want) return true;
    }
    return false;
  };
  if (has(session::kCapabilityICEQUICv3)) return 3;
  if (has(session::kCapabilityICEQUICv2)) return 2;
  if (has(session::kCapabilityICEQUICv1)) return 1;
  return 0;
}

namespace {

const char kBadSTUNURI[] =
    "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled";
const char kBadSTUNAddress[] =
    "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates";

// RFC 7064: "stun:" host [":" port], with an optional "?transport=udp".
base::Result<STUNServer> ParseSTUN(const std::string& uri, bool include_loopback) {
  std::string_view s = uri;
  if (!s.starts_with("stun:")) return base::Error(kBadSTUNURI);
  s.remove_prefix(5);
  if (auto q = s.find('?'); q != std::string_view::npos) {
    // Only this exact query is accepted; "?transport=tcp" and a bare "?" both fail.
    if (s.substr(q) != "?transport=udp") return base::Error(kBadSTUNURI);
    s = s.substr(0, q);
  }
  if (s.find('@') != std::string_view::npos || s.find('/') != std::string_view::npos) {
    return base::Error(kBadSTUNURI);
  }
  std::string_view host = s;
  // Used when the URI names no port. The 32-bit type lets 70000 parse and then fail the range
  // check below.
  uint32_t port = 3478;
  // Brackets let an IPv6 literal through this step, but usableCandidateIP then refuses it with the
  // address message instead of the URI one.
  if (s.starts_with("[")) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return base::Error(kBadSTUNURI);
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return base::Error(kBadSTUNURI);
      rest.remove_prefix(1);
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
      // from_chars stops at the first character that is not a digit, so "3478x" is caught by
      // comparing p with the end. The empty test catches "[ip]:".
      if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size()) {
        return base::Error(kBadSTUNURI);
      }
    }
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 literal without brackets leaves a colon in host
    // and is refused.
    host = s.substr(0, colon);
    std::string_view digits = s.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
        host.find(':') != std::string_view::npos) {
      return base::Error(kBadSTUNURI);
    }
  }
  if (host.empty() || port < 1024 || port > 65535) return base::Error(kBadSTUNURI);
  auto ip = base::ParseIP(host);
  // A host name fails to parse as an address and ends here too, so no DNS lookup takes place. The
  // IPv4 rule applies to every path version.
  if (!ip || !usableCandidateIP(*ip, include_loopback)) return base::Error(kBadSTUNAddress);
  return STUNServer{base::IPPort{*ip, static_cast<uint16_t>(port)}, uri};
}

}  // namespace

base::Result<std::vector<STUNServer>> ValidateOptions(const Options& opts) {
  if (opts.LocalPort != 0 && (opts.LocalPort < kMinLocalPort || opts.LocalPort > kMaxLocalPort)) {
    return base::Error("ICE local UDP port must be zero or 8501-8599");
  }
  const uint16_t v = opts.EffectiveVersion();
  if (v < 1 || v > 3) return base::Error("unsupported ICE path version");
  if (opts.STUN.size() > 2) return base::Error("at most two explicit STUN servers are allowed");
  std::vector<STUNServer> out;
  // TRY returns the first URI's error and drops the servers parsed so far. An empty list is valid
  // and gives an empty result.
  for (const auto& uri : opts.STUN) out.push_back(TRY(ParseSTUN(uri, opts.IncludeLoopback)));
  return out;
}

}  // namespace quarrix::transport::icequic
