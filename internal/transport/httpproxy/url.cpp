#include "internal/transport/httpproxy/url.h"

#include <cctype>

namespace quarrix::transport::httpproxy {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo < 0) return base::Errorf("invalid URL escape %q", s.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status ParseHostPort(std::string_view hostport, URL& u) {
  std::string_view name, port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return base::Error("missing ']' in host");
    name = hostport.substr(1, end - 1);
    std::string_view after = hostport.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Errorf("invalid port %q after host", after);
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    name = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    if (name.find_first_of("[]") != std::string_view::npos) {
      return base::Errorf("invalid host %q", hostport);
    }
  }
  if (!AllDigits(port)) return base::Errorf("invalid port %q after host", port);
  if (name.find_first_of("/\\@") != std::string_view::npos) {
    return base::Errorf("invalid host %q", hostport);
  }
  u.host = std::string(hostport);
  u.hostname = std::string(name);
  u.port = std::string(port);
  return base::Ok();
}

}  // namespace

base::Result<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b == ' ') return base::Error("invalid character in URL");
  }
  s = s.substr(0, s.find('#'));
  URL u;
  std::string_view rest = s;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t i = 1;
    while (i < s.size() && IsSchemeChar(s[i])) i++;
    if (i < s.size() && s[i] == ':') {
      for (char c : s.substr(0, i)) u.scheme.push_back(static_cast<char>(std::tolower(c)));
      rest = s.substr(i + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) return u;  // opaque: no host
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      size_t colon = info.find(':');
      // The escape is not quoted: it may be part of a password.
      auto user = Unescape(info.substr(0, colon));
      if (!user) return base::Error("invalid URL escape in user information");
      u.user = std::move(*user);
      if (colon != std::string_view::npos) {
        u.has_password = true;
        auto password = Unescape(info.substr(colon + 1));
        if (!password) return base::Error("invalid URL escape in user information");
        u.password = std::move(*password);
      }
    }
    TRY(ParseHostPort(authority, u));
  }
  u.path = std::string(rest);
  return u;
}

std::string Redacted(std::string_view s) {
  size_t start = s.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = s.size();
  size_t at = s.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, start));
  out.append(s.substr(start + at + 1));
  return out;
}

}  // namespace quarrix::transport::httpproxy
