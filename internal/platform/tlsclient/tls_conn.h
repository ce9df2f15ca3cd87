// The connection types' former names here, kept for sources not yet moved
// to platform::tlsconn. New code names tlsconn::TLSConn and cryptoutil::SSLPtr.
#pragma once

#include "internal/platform/cryptoutil/cryptoutil.h"
#include "internal/platform/tlsconn/tlsconn.h"

namespace quarrix::platform::tlsclient {

using TLSConn = tlsconn::TLSConn;
using SSLPtr = cryptoutil::SSLPtr;

}  // namespace quarrix::platform::tlsclient
