// Sentinels of the multiplexer; test with base::Is.
#pragma once

#include "internal/base/error.h"

namespace quarrix::yamux {

// Every call on a session or stream after the session ended; the error
// returned also wraps the reason the session ended.
extern const base::Error ErrSessionShutdown;
// The peer sent a go-away: it accepts no new streams.
extern const base::Error ErrRemoteGoAway;
// The stream was reset by the peer or after its close time-out.
extern const base::Error ErrStreamReset;
extern const base::Error ErrStreamsExhausted;
// Reasons a session ends.
extern const base::Error ErrProtocol;  // tagged on every peer protocol violation
extern const base::Error ErrInvalidVersion;
extern const base::Error ErrInvalidFrameType;
extern const base::Error ErrDuplicateStream;
extern const base::Error ErrInvalidStreamID;
extern const base::Error ErrUnexpectedFlag;
extern const base::Error ErrRecvWindowExceeded;
extern const base::Error ErrRemoteProtocolError;  // peer's go-away: protocol error
extern const base::Error ErrRemoteInternalError;  // peer's go-away: internal error
extern const base::Error ErrConnectionWriteTimeout;
extern const base::Error ErrKeepAliveTimeout;
extern const base::Error ErrStreamOpenTimeout;
// Ping without an answer within the connection write time-out.
extern const base::Error ErrPingTimeout;

}  // namespace quarrix::yamux
