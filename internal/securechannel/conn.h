// The connection type's former name here, kept for sources not yet moved to
// platform::tlsconn. New code names tlsconn::TLSConn.
#pragma once

#include "internal/platform/tlsconn/tlsconn.h"

namespace quarrix::securechannel {

using TLSConn = platform::tlsconn::TLSConn;

}  // namespace quarrix::securechannel
