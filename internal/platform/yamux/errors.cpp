/*
 * Defines the error values for failures of a yamux session, its streams and its peer, each with a
 * fixed text. They are const at namespace scope, so in C++ a name stays private to this
 * translation unit unless an extern declaration comes first.
 */
#include "internal/platform/yamux/errors.h"

namespace quarrix::platform::yamux {

const base::Error ErrSessionShutdown("yamux session shutdown");
const base::Error ErrRemoteGoAway("yamux peer is not accepting new streams");
const base::Error ErrStreamReset("yamux stream reset");
const base::Error ErrStreamsExhausted("yamux stream identifiers exhausted");
const base::Error ErrProtocol("yamux protocol error");
const base::Error ErrInvalidVersion("yamux frame with an unknown protocol version");
const base::Error ErrInvalidFrameType("yamux frame of an unknown type");
const base::Error ErrDuplicateStream("yamux peer opened a stream that already exists");
const base::Error ErrInvalidStreamID("yamux peer opened a stream with an invalid identifier");
const base::Error ErrUnexpectedFlag("yamux unexpected flag for the stream's state");
const base::Error ErrRecvWindowExceeded("yamux peer exceeded the stream receive window");
// This message and the next say that the peer reported the fault, while ErrProtocol names no side.
const base::Error ErrRemoteProtocolError("yamux peer reported a protocol error");
const base::Error ErrRemoteInternalError("yamux peer reported an internal error");
// The four timeouts have separate texts, so a stalled write, keep-alive, stream open and ping can
// be told apart.
const base::Error ErrConnectionWriteTimeout("yamux connection write timeout");
const base::Error ErrKeepAliveTimeout("yamux keep-alive timeout");
const base::Error ErrStreamOpenTimeout("yamux stream open timeout");
const base::Error ErrPingTimeout("yamux ping timeout");

}  // namespace quarrix::platform::yamux
