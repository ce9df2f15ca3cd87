// The idle watchdog: ends a long-lived stream when no operation traffic has
// moved in either direction for an interval, and the session idle setting
// that chooses that interval.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::streamlife {

// "session-idle-timeout: no operation traffic within configured idle
// interval": the watch context's cause on expiry, and what reads and writes
// report after it.
extern const base::Error ErrIdleTimeout;

// A child of ctx that carries the idle interval.
base::Context WithIdle(const base::Context& ctx, base::Duration idle);
// The interval ctx carries; zero when none (callers then run no watchdog).
base::Duration Idle(const base::Context& ctx);

// The configured "session_idle_minutes" as an interval; 0 selects 60.
base::Duration Duration(int minutes);
// Accepts 0 to 120.
base::Status Validate(int minutes);

struct Watched {
  Watched(base::Context c, std::unique_ptr<base::Conn> watched, std::function<void()> s)
      : ctx(std::move(c)), conn(std::move(watched)), stop(std::move(s)) {}
  Watched(Watched&& o) noexcept
      : ctx(std::move(o.ctx)), conn(std::move(o.conn)), stop(std::exchange(o.stop, nullptr)) {}
  Watched& operator=(Watched&&) = delete;
  // The watch ends before the connection goes.
  ~Watched() {
    if (stop) stop();
  }

  // Ends on expiry (cause ErrIdleTimeout), on stop, or with the caller's ctx.
  base::Context ctx;
  // Use in place of the original connection from now on; it closes that
  // one on expiry and on stop.
  std::unique_ptr<base::Conn> conn;
  // Cancels the watch, closes the connection and returns once the worker
  // has finished. Call it when the operation ends; destruction does the
  // same.
  std::function<void()> stop;
};

// Watches conn for traffic; idle must be positive. conn stays the caller's
// and outlives the result.
Watched Watch(const base::Context& ctx, base::Conn& conn, base::Duration idle);

}  // namespace quarrix::streamlife
