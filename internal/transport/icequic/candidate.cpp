/*
 * Turns ICE candidate texts into Candidate values and back, and computes candidate priorities.
 * ParseCandidate splits the text at spaces, checks the eight fixed fields in order, then walks the
 * name/value pairs behind them; the first bad field ends parsing with an error. Marshal writes the
 * same layout from the struct, so parsed extensions other than raddr and rport do not come back.
 * The helpers in the unnamed namespace hold the character and number rules, and no state is kept
 * between calls.
 */
#include "internal/transport/icequic/candidate.h"

#include <charconv>
#include <vector>

#include "internal/base/format.h"

namespace quarrix::transport::icequic {
namespace {

// The views point into s, so they hold only as long as the caller's text does. A run of spaces
// counts as one separator, so no field is ever empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The length cap counts leading zeros and does not bound the value: 4294967296 has ten digits,
// passes the cap, and is then refused by from_chars as out of range for uint32_t.
template <class T>
std::optional<T> Number(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ice-char of RFC 8839: ALPHA / DIGIT / "+" / "/".
bool IceChars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error Bad(std::string_view what) { return base::Error(std::string(what)); }

}  // namespace

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "unknown";
}

// A name in address yields a default IP, which NetworkName tells apart with Valid().
base::IP Candidate::IP() const {
  auto ip = base::ParseIP(address);
  return ip ? *ip : base::IP();
}

std::string Candidate::NetworkName() const {
  if (transport != "udp") return {};
  const base::IP ip = IP();
  if (!ip.Valid()) return {};
  return ip.Is4() ? "udp4" : "udp6";
}

// A colon marks an IPv6 literal; the brackets keep its last group apart from the port.
std::string Candidate::Endpoint() const {
  if (address.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", address, port);
  return base::Sprintf("%s:%d", address, port);
}

std::string Candidate::Marshal() const {
  std::string s = base::Sprintf("%s %d %s %d %s %d typ %s", foundation, component, transport,
                                priority, address, port, CandidateTypeName(type));
  if (related) {
    s += base::Sprintf(" raddr %s rport %d", related->ip.String(), related->port);
  }
  return s;
}

base::Result<Candidate> ParseCandidate(std::string_view text) {
  // Tolerate the attribute name, as some agents write it.
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto f = Fields(text);
  if (f.size() < 8) return Bad("candidate has too few fields");
  Candidate c;
  if (f[0].size() > 32 || !IceChars(f[0])) return Bad("candidate foundation is invalid");
  c.foundation = std::string(f[0]);
  auto component = Number<uint16_t>(f[1], 3);
  // Three digits still admit 257 to 999, hence the range test.
  if (!component || *component < 1 || *component > 256)
    return Bad("candidate component is invalid");
  c.component = *component;
  c.transport = Lower(f[2]);
  auto priority = Number<uint32_t>(f[3], 10);
  if (!priority) return Bad("candidate priority is invalid");
  c.priority = *priority;
  c.address = std::string(f[4]);
  if (c.address.empty()) return Bad("candidate address is empty");
  auto port = Number<uint16_t>(f[5], 5);
  if (!port) return Bad("candidate port is invalid");
  c.port = *port;
  if (f[6] != "typ") return Bad("candidate lacks typ");
  if (f[7] == "host") {
    c.type = CandidateType::kHost;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::kServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::kPeerReflexive;
  } else if (f[7] == "relay") {
    c.type = CandidateType::kRelay;
  } else {
    return Bad("candidate type is unknown");
  }
  size_t i = 8;
  std::optional<base::IP> raddr;
  std::optional<uint16_t> rport;
  // Each step takes a name and its value. Unknown names are skipped together with their value, and
  // a repeated raddr or rport replaces the earlier one.
  while (i < f.size()) {
    if (i + 1 >= f.size()) return Bad("candidate extension lacks a value");
    if (f[i] == "raddr") {
      auto ip = base::ParseIP(f[i + 1]);
      if (!ip) return Bad("candidate related address is invalid");
      raddr = *ip;
    } else if (f[i] == "rport") {
      rport = Number<uint16_t>(f[i + 1], 5);
      if (!rport) return Bad("candidate related port is invalid");
    }
    i += 2;
  }
  if (raddr.has_value() != rport.has_value()) return Bad("candidate related address is incomplete");
  if (raddr) c.related = base::IPPort{*raddr, *rport};
  return c;
}

uint32_t CandidatePriority(CandidateType type, uint16_t local_preference, uint16_t component) {
  uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::kHost:
      type_pref = 126;
      break;
    case CandidateType::kPeerReflexive:
      type_pref = 110;
      break;
    case CandidateType::kServerReflexive:
      type_pref = 100;
      break;
    case CandidateType::kRelay:
      type_pref = 0;
      break;
  }
  // The type preference fills the top 8 bits, the local preference the middle 16, and 256 minus
  // the component the low 8. A host with preference 65535 and component 1 gives 126 << 24 | 65535
  // << 8 | 255 = 2130706431. The component must be 1 to 256 for the last term to fit its 8 bits.
  return (type_pref << 24) | (uint32_t(local_preference) << 8) | (256u - component);
}

}  // namespace quarrix::transport::icequic
