/*
 * Checks session settings one by one and returns an error for the first that fails, or Ok.
 */
#include "internal/yamux/config.h"

namespace quarrix::yamux {

base::Status VerifyConfig(const Config& cfg) {
  if (cfg.accept_backlog == 0) return base::Error("yamux config: accept backlog must be positive");
  // A zero interval is accepted while keep-alive is off.
  if (cfg.enable_keep_alive && cfg.keep_alive_interval <= base::Duration::zero()) {
    return base::Error("yamux config: keep-alive interval must be positive");
  }
  if (cfg.connection_write_timeout <= base::Duration::zero()) {
    return base::Error("yamux config: connection write timeout must be positive");
  }
  // Each stream starts with kInitialWindow of receive credit, so a smaller bound could be overrun.
  if (cfg.max_stream_window_size < kInitialWindow) {
    return base::Errorf("yamux config: maximum stream window must be at least %d bytes",
                        kInitialWindow);
  }
  return base::Ok();
}

}  // namespace quarrix::yamux
