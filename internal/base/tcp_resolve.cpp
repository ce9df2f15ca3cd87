/*
 * Turns a host and port into socket addresses for dialing or listening. PortNumber first reduces
 * the port to plain decimal text, so that getaddrinfo has only the host to look up; its results
 * are then copied into a vector that does not depend on the resolver's list. A successful result
 * holds at least one address, which callers rely on.
 */
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/conn_fd.h"

namespace quarrix::base::conndetail {
namespace {

Result<std::string> PortNumber(std::string_view port) {
  if (port.empty()) return std::string("0");
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    // Leading zeros are dropped before the length test: "0080" becomes "80", and "000", which has
    // no other digit, becomes "0".
    size_t start = port.find_first_not_of('0');
    std::string_view digits = start == std::string_view::npos ? "0" : port.substr(start);
    // The length is tested first because std::stoul throws on a number too long for its type; five
    // digits at most fit easily.
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
      return Errorf("address %s: invalid port", port);
    }
    return std::string(digits);
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found) {
    return Errorf("lookup tcp/%s: unknown port", port);
  }
  // The services database gives the port in network byte order.
  return std::to_string(ntohs(uint16_t(found->s_port)));
}

// Lowercases the first letter so that the text reads well after the "lookup host: " prefix.
std::string GaiText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  std::string s = gai_strerror(rc);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::vector<SockAddr>> ResolveTCP(std::string_view host, std::string_view port,
                                         bool passive) {
  std::string service = TRY(PortNumber(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With no host, AI_PASSIVE yields the wildcard address for listening; without the flag the
  // result is loopback, which suits dialing.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string node(host);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves the cause in errno; other codes have their own text.
    if (rc == EAI_SYSTEM) return Errorf("lookup %s: %w", host, ErrnoError(errno));
    return Errorf("lookup %s: %s", host, GaiText(rc));
  }
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace quarrix::base::conndetail
