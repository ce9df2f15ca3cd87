// IPPort to and from the kernel's socket addresses, for code that calls the
// socket API itself (UDP sockets, QUIC paths).
#pragma once

#include <sys/socket.h>

#include "internal/base/ipaddr.h"

namespace quarrix::base {

// Fills ss with a's address (AF_INET or AF_INET6, no zone); gives its length.
socklen_t ToSockaddr(const IPPort& a, sockaddr_storage& ss);

// The address in ss as the kernel gave it: an IPv4-mapped IPv6 address
// stays IPv6 (IP::Unmapped turns it into IPv4).
IPPort FromSockaddr(const sockaddr_storage& ss);

}  // namespace quarrix::base
