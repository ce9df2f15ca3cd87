// The platform step of a bound dialer: pin a socket that is about to
// connect to one interface.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarrix::transport::egress {

// network is the socket's own, "tcp4" or "tcp6"; the error is the system's.
base::Status BindToInterface(int fd, std::string_view network, unsigned index);

}  // namespace quarrix::transport::egress
