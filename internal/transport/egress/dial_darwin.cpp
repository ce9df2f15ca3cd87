/*
 * Pins a socket to an interface index on Darwin, where IPv4 and IPv6 sockets each take their own
 * option at their own protocol level.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "internal/transport/egress/bind.h"

namespace quarrix::transport::egress {

base::Status BindToInterface(int fd, std::string_view network, unsigned index) {
  const int32_t idx = static_cast<int32_t>(index);
  // Every network other than "tcp6" is handled as IPv4.
  int rc = network == "tcp6" ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &idx, sizeof idx)
                             : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &idx, sizeof idx);
  if (rc != 0) return base::ErrnoError(errno);
  return base::Ok();
}

}  // namespace quarrix::transport::egress
