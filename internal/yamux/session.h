// A multiplexed session over one connection: many streams, each with its own
// flow control, over a single byte stream. The client opens odd stream
// identifiers, the server even ones.
//
// A session owns two threads: a reader that routes incoming frames and a
// writer that puts frames on the connection and runs the keep-alive and
// stream time-outs. The session ends on Close, on a connection error, on a
// peer protocol violation (we answer with a protocol-error go-away), when a
// keep-alive ping or a stream open goes unanswered, or when the peer's
// go-away reports an error. Every blocked call then fails with
// ErrSessionShutdown and the connection is closed.
#pragma once

#include <memory>
#include <thread>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/yamux/config.h"
#include "internal/yamux/stream.h"

namespace quarrix::yamux {

class Session {
 public:
  // Takes ownership of conn. Fails only for an invalid config (conn is
  // closed then).
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<base::Conn> conn,
                                                       const Config& cfg);
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<base::Conn> conn,
                                                       const Config& cfg);
  // The same over a pooled parent that others share: the logical streams'
  // owners keep reading its state. The session still closes it when it
  // ends.
  static base::Result<std::unique_ptr<Session>> ClientSharing(std::shared_ptr<base::Conn> parent,
                                                              const Config& cfg);
  static base::Result<std::unique_ptr<Session>> ServerSharing(std::shared_ptr<base::Conn> parent,
                                                              const Config& cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream: sends its SYN and returns once it is on the connection,
  // without waiting for the peer's acknowledgement. Blocks while accept
  // backlog-many opens are still unacknowledged, until ctx ends. A non-zero
  // max_window holds this stream's unread bytes below the session's bound
  // (never under kInitialWindow).
  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, uint32_t max_window = 0);
  // Waits for a stream the peer opened and acknowledges it.
  base::Result<std::unique_ptr<Stream>> Accept(const base::Context& ctx);
  // Ends the session at once; open streams fail. Idempotent.
  base::Status Close();
  // Tells the peer we accept no more streams; ours keep working and
  // further peer opens are reset.
  base::Status GoAway();
  // Round trip of one ping, bounded by ctx and the connection write time-out.
  base::Result<base::Duration> Ping(const base::Context& ctx);

  bool IsClosed() const;
  // Streams the session still routes frames to, unaccepted ones included.
  size_t NumStreams() const;
  // Why the session ended, if it has.
  std::optional<base::Error> Err() const;
  base::Addr LocalAddr() const;
  base::Addr RemoteAddr() const;

 private:
  Session(std::shared_ptr<base::Conn> conn, const Config& cfg, bool client);
  static base::Result<std::unique_ptr<Session>> Make(std::shared_ptr<base::Conn> conn,
                                                     const Config& cfg, bool client);

  std::shared_ptr<detail::Core> core_;
  std::jthread reader_;
  std::jthread writer_;
};

}  // namespace quarrix::yamux
