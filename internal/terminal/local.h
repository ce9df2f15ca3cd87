// The local terminal under a session: raw mode, its window size and the
// process signals that concern it. Files and terminals are given as
// descriptors, so tests drive all of it through a pseudo-terminal.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>

#include "internal/base/error.h"
#include "internal/terminal/client.h"

namespace quarrix::terminal {

bool isTerminal(int fd);
// The window size of the terminal on fd.
base::Result<Size> terminalSize(int fd);

// Raw mode on a terminal, restored by Restore or on destruction.
class rawTerminal {
 public:
  static base::Result<rawTerminal> Enter(int fd);
  rawTerminal(rawTerminal&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}
  rawTerminal& operator=(rawTerminal&&) = delete;
  ~rawTerminal() { Restore(); }
  void Restore();

 private:
  rawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// Calls fn on a helper thread after deliveries of sig (several deliveries
// may come as one call) until the returned function runs; that function
// waits for a call in progress. While anyone listens for a signal, its
// default action does not happen.
std::function<void()> notifySignal(int sig, std::function<void()> fn);

// Subscribes to window-size changes with room for one pending change; the
// returned function ends the subscription.
class resizeNotifications {
 public:
  resizeNotifications();
  ~resizeNotifications();
  resizeNotifications(const resizeNotifications&) = delete;
  resizeNotifications& operator=(const resizeNotifications&) = delete;
  // True after a change, false once ctx ended.
  bool Wait(const base::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void()> stop_;
};

}  // namespace quarrix::terminal
