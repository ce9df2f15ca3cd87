/*
 * Defines the multiplexer's sentinel errors and their message texts. constinit makes the compiler
 * reject one that would need run-time initialisation, so other static initialisers can use them
 * whatever the order of start-up. Session calls return some of them directly, while the frame
 * reader passes others to Shutdown as the reason the session ends.
 */
#include "internal/yamux/errors.h"

namespace quarrix::yamux {

constinit const base::Error ErrSessionShutdown{base::Sentinel{}, "yamux session shutdown"};
// Session::Open fails with this while the session itself goes on; a go-away with an error code
// ends the session under a different sentinel.
constinit const base::Error ErrRemoteGoAway{base::Sentinel{},
                                            "yamux peer is not accepting new streams"};
constinit const base::Error ErrStreamReset{base::Sentinel{}, "yamux stream reset"};
// Session::Open returns this instead of letting the 32-bit identifier wrap round to ones already
// used.
constinit const base::Error ErrStreamsExhausted{base::Sentinel{},
                                                "yamux stream identifiers exhausted"};
// Core::ProtocolFailure tags the specific error with this one, so a test for either matches.
constinit const base::Error ErrProtocol{base::Sentinel{}, "yamux protocol error"};
constinit const base::Error ErrInvalidVersion{base::Sentinel{},
                                              "yamux frame with an unknown protocol version"};
constinit const base::Error ErrInvalidFrameType{base::Sentinel{}, "yamux frame of an unknown type"};
constinit const base::Error ErrDuplicateStream{base::Sentinel{},
                                               "yamux peer opened a stream that already exists"};
constinit const base::Error ErrInvalidStreamID{
    base::Sentinel{}, "yamux peer opened a stream with an invalid identifier"};
constinit const base::Error ErrUnexpectedFlag{base::Sentinel{},
                                              "yamux unexpected flag for the stream's state"};
constinit const base::Error ErrRecvWindowExceeded{base::Sentinel{},
                                                  "yamux peer exceeded the stream receive window"};
constinit const base::Error ErrRemoteProtocolError{base::Sentinel{},
                                                   "yamux peer reported a protocol error"};
constinit const base::Error ErrRemoteInternalError{base::Sentinel{},
                                                   "yamux peer reported an internal error"};
constinit const base::Error ErrConnectionWriteTimeout{base::Sentinel{},
                                                      "yamux connection write timeout"};
constinit const base::Error ErrKeepAliveTimeout{base::Sentinel{}, "yamux keep-alive timeout"};
constinit const base::Error ErrStreamOpenTimeout{base::Sentinel{}, "yamux stream open timeout"};
// Fails the one Session::Ping call; the session stays open.
constinit const base::Error ErrPingTimeout{base::Sentinel{}, "yamux ping timeout"};

}  // namespace quarrix::yamux
