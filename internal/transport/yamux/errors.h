// The multiplexer moved to internal/yamux; this forwards the desktop's
// include and names until its files follow, then goes.
#pragma once

#include "internal/yamux/errors.h"

namespace quarrix::transport {
namespace yamux = ::quarrix::yamux;
}  // namespace quarrix::transport
