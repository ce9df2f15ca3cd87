/*
 * Converts between IPPort and the socket API's address structures, copying address bytes unchanged
 * and switching only the port between host and network byte order.
 */
#include "internal/base/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quarrix::base {

socklen_t ToSockaddr(const IPPort& a, sockaddr_storage& ss) {
  // Clears what nothing below sets, such as the IPv6 flow info and scope id.
  std::memset(&ss, 0, sizeof ss);
  const ByteView ip = a.ip.Bytes();
  if (a.ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

IPPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &s->sin_addr, 4);
    return {IP::V4(b), ntohs(s->sin_port)};
  }
  // Every family but AF_INET is read as IPv6, so ss must hold one of the two.
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &s->sin6_addr, 16);
  return {IP::V6(b), ntohs(s->sin6_port)};
}

}  // namespace quarrix::base
