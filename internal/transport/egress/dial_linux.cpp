#include <sys/socket.h>

#include <cerrno>

#include "internal/transport/egress/bind.h"

namespace quarrix::transport::egress {

// Binding by index rather than by name keeps the interface the dialer chose
// even if a later one takes its name. One option serves both families.
base::Status BindToInterface(int fd, std::string_view network, unsigned index) {
  int idx = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
    return base::ErrnoError(errno);
  }
  return base::Ok();
}

}  // namespace quarrix::transport::egress
