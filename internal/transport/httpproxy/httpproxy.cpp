#include "internal/transport/httpproxy/httpproxy.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "internal/base/ipaddr.h"

namespace quarrix::transport::httpproxy {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// The address without zone, an IPv4 address in IPv6 form as plain IPv4, so
// that equal addresses compare equal whatever their spelling.
base::IP Canonical(const base::IP& ip) {
  base::ByteView b = ip.Bytes();
  if (ip.Is4In6()) return base::IP::V4({b[12], b[13], b[14], b[15]});
  if (ip.Is6()) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return base::IP::V6(a);
  }
  return ip;
}

std::optional<base::IP> ParseIPNoZone(std::string_view s) {
  auto ip = base::ParseIP(s);
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  return Canonical(*ip);
}

std::optional<base::IPPrefix> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIPNoZone(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits_text = s.substr(slash + 1);
  int bits = -1;
  auto res = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (res.ec != std::errc() || res.ptr != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > static_cast<int>(ip->Bytes().size()) * 8) {
    return std::nullopt;
  }
  return base::IPPrefix{*ip, bits};
}

// Whether NO_PROXY lets a request to host:port use the proxy (see the
// header for the rules).
bool UseProxy(std::string_view no_proxy, std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return false;
  std::string host = Lower(Trim(split->first));
  const std::string& port = split->second;
  if (host == "localhost") return false;
  std::optional<base::IP> ip = ParseIPNoZone(host);
  if (ip && ip->IsLoopback()) return false;

  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string_view raw = no_proxy.substr(start, comma - start);
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (auto prefix = ParseCIDR(entry)) {
      if (ip && prefix->Contains(*ip)) return false;
      continue;
    }
    std::string ehost = entry, eport;
    if (auto hp = base::SplitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80" names no host
      ehost = hp->first;
      eport = hp->second;
    }
    bool port_ok = eport.empty() || eport == port;
    if (auto eip = ParseIPNoZone(ehost)) {
      if (ip && *eip == *ip && port_ok) return false;
      continue;
    }
    if (ip) continue;  // names never match IP literals
    // "*.example.com" and ".example.com" match subdomains only;
    // "example.com" matches itself as well.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool match_self = ehost.front() != '.';
    if (match_self) ehost.insert(0, ".");
    bool match = host.ends_with(ehost) || (match_self && host == std::string_view(ehost).substr(1));
    if (match && port_ok) return false;
  }
  return true;
}

}  // namespace

base::Result<Proxy> ParseProxy(std::string_view value) {
  // The value may carry a password: messages show it without.
  const std::string shown = Redacted(value);
  auto parsed = ParseURL(value);
  if (value.find("://") == std::string_view::npos) {
    // A bare "host:port" is a plain HTTP proxy.
    parsed = ParseURL("http://" + std::string(value));
  }
  if (!parsed) return base::Errorf("invalid proxy address %q: %w", shown, parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Errorf("invalid proxy address %q: unsupported proxy scheme %q", shown,
                        parsed->scheme);
  }
  if (parsed->hostname.empty()) return base::Errorf("invalid proxy address %q: no host", shown);
  Proxy p;
  p.tls = parsed->scheme == "https";
  p.host = parsed->hostname;
  p.port = parsed->port.empty() ? (p.tls ? "443" : "80") : parsed->port;
  p.has_user = parsed->has_user;
  p.user = parsed->user;
  p.password = parsed->password;
  return p;
}

Config Config::FromEnvironment() {
  return Config{GetEnvAny("HTTPS_PROXY", "https_proxy"), GetEnvAny("HTTP_PROXY", "http_proxy"),
                GetEnvAny("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<Proxy>> Config::ProxyFor(std::string_view scheme,
                                                    std::string_view address) const {
  std::string s = Lower(scheme);
  std::string value;
  if (s == "https" || s == "wss") {
    value = https_proxy.empty() ? http_proxy : https_proxy;
  } else if (s == "http" || s == "ws") {
    value = http_proxy;
  }
  if (value.empty() || !UseProxy(no_proxy, address)) return std::optional<Proxy>();
  return std::optional<Proxy>(TRY(ParseProxy(value)));
}

}  // namespace quarrix::transport::httpproxy
