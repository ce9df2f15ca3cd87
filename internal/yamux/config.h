// Session settings. The defaults are the values both ends of our sessions
// run with; only the receive window differs between the console and the
// agent, so callers set it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/yamux/frame.h"

namespace quarrix::yamux {

struct Config {
  // Streams the peer may open before we accept them; also how many of our
  // own opens may wait for the peer's acknowledgement at once.
  size_t accept_backlog = 8;
  bool enable_keep_alive = true;
  base::Duration keep_alive_interval = std::chrono::seconds(15);
  // Longest a frame may take to reach the connection, and how long a ping
  // waits for its answer; past it the session is considered dead.
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  // An opened stream the peer has not acknowledged by then ends the session.
  base::Duration stream_open_timeout = std::chrono::seconds(5);
  // After Close, how long the peer may stay silent without its FIN before
  // the stream is reset.
  base::Duration stream_close_timeout = std::chrono::seconds(1);
  // Upper bound of unread bytes a stream holds; at least kInitialWindow.
  uint32_t max_stream_window_size = kInitialWindow;
};

base::Status VerifyConfig(const Config& cfg);

}  // namespace quarrix::yamux
