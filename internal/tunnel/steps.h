// Steps of the forward that its tests reach directly.
#pragma once

#include "internal/tunnel/tunnel.h"

namespace quarrix::tunnel {

// The request as the device may receive it; nothing is sent otherwise.
base::Status validateRequest(const Request& req);

// Copies both ways until both directions have ended; a direction that ends
// cleanly half-closes its destination where it can. limit bounds both
// directions together.
Transfer bridge(const base::Context& ctx, base::Conn& local, base::Conn& stream, int64_t limit);

// Whether err only says that a connection was closed or ended.
bool isClosed(const base::Error& err);

}  // namespace quarrix::tunnel
