// Terminal modes, window sizes and signal delivery on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/terminal/local.h"

namespace quarrix::terminal {

bool isTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

base::Result<Size> terminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::ErrnoError(errno);
  return Size{ws.ws_row, ws.ws_col};
}

// The modes in force before the change travel in the returned object, which needs them for
// Restore. If either terminal call fails, no object is made and there is nothing to undo.
base::Result<rawTerminal> rawTerminal::Enter(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::ErrnoError(errno);
  termios raw = saved;
  cfmakeraw(&raw);
  // With VMIN 1 and VTIME 0 a read waits for at least one byte and no timer cuts it short.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return base::ErrnoError(errno);
  return rawTerminal(fd, saved);
}

// Setting fd_ to -1 makes a second call do nothing. Just EINTR is retried; after another error the
// loop ends and the object still counts as restored.
void rawTerminal::Restore() {
  if (fd_ < 0) return;
  // TCSANOW: output still queued must not hold the restore back.
  while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

namespace {

// Handlers write the signal's number here; the pipe lives as long as the
// process, so a late handler never writes to a reused descriptor.
std::atomic<int> signal_pipe_write{-1};

// Runs in signal context, so it keeps to an atomic load and write, which is async-signal-safe.
// errno is put back because the handler may interrupt code between a failed call and its look at
// errno. The pipe does not block, so when it is full the byte is dropped rather than the
// interrupted thread hung.
void OnSignal(int sig) {
  const int saved = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

// One dispatcher thread while anyone listens.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* hub = new SignalHub();  // never destroyed: handlers may outlive statics
    return *hub;
  }

  // The subscriber is entered in subs_ before the thread starts and the handler is installed, so
  // the first signal caught already finds it. The returned function removes just this entry, by
  // its id. When no pipe can be made, fn is dropped and the returned function does nothing.
  std::function<void()> Subscribe(int sig, std::function<void()> fn) {
    std::lock_guard life(life_mu_);
    if (read_fd_ < 0 && !MakePipe()) return [] {};
    uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      subs_.emplace(id, Sub{sig, std::move(fn)});
    }
    // No thread is running here, so bytes still in the pipe date from earlier subscribers. They
    // are thrown away first, or the new one would be called for an old signal.
    if (!thread_.joinable()) {
      Drain();
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    // Installed once per signal. A second installation would save OnSignal itself as the old
    // action, and the action from before could not be put back.
    if (!installed_.contains(sig)) {
      struct sigaction sa{};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old{};
      sigaction(sig, &sa, &old);
      installed_.emplace(sig, old);
    }
    return [this, id] { Unsubscribe(id); };
  }

 private:
  struct Sub {
    int sig;
    std::function<void()> fn;
  };

  bool MakePipe() {
    int fds[2];
    // O_NONBLOCK serves both ends: a handler cannot block on a full pipe, and Drain stops when an
    // empty one makes read return -1.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_fd_ = fds[0];
    signal_pipe_write.store(fds[1]);
    return true;
  }

  void Drain() {
    unsigned char buf[256];
    while (read(read_fd_, buf, sizeof buf) > 0) {
    }
  }

  // Once this returns, the function is not running and will not be called again, because Run holds
  // mu_ during its calls. For the same reason a subscriber's function must not call it: the
  // dispatcher thread would wait for a mutex it already holds. A repeated call finds no entry and
  // returns.
  void Unsubscribe(uint64_t id) {
    std::lock_guard life(life_mu_);
    int sig = 0;
    bool others_on_sig = false;
    bool empty = false;
    {
      std::lock_guard lk(mu_);  // waits for a call in progress
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sig = it->second.sig;
      subs_.erase(it);
      for (const auto& [_, s] : subs_) others_on_sig |= s.sig == sig;
      empty = subs_.empty();
    }
    if (!others_on_sig) {
      if (auto it = installed_.find(sig); it != installed_.end()) {
        sigaction(sig, &it->second, nullptr);
        installed_.erase(it);
      }
    }
    // mu_ is already released here, since Run may need it to finish a batch before it sees the
    // stop request. life_mu_ stays held, so no Subscribe can start a second thread until the join
    // is done.
    if (empty && thread_.joinable()) {
      thread_.request_stop();
      const unsigned char zero = 0;
      // The pipe is drained by the thread, so the stop byte always fits
      // unless a signal storm filled it; the thread also checks its stop
      // token.
      [[maybe_unused]] ssize_t n = write(signal_pipe_write.load(), &zero, 1);
      thread_.join();
    }
  }

  void Run(const std::stop_token& stop) {
    unsigned char buf[64];
    while (!stop.stop_requested()) {
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lk(mu_);
      for (ssize_t i = 0; i < n; i++) {
        // Zero is no signal's number; it is the byte Unsubscribe writes to end the poll.
        if (buf[i] == 0) continue;
        for (auto& [_, s] : subs_) {
          if (s.sig == buf[i]) s.fn();
        }
      }
    }
  }

  std::mutex life_mu_;  // subscribe and unsubscribe, before mu_
  std::mutex mu_;       // subs_ and the calls of their functions
  std::map<uint64_t, Sub> subs_;
  uint64_t next_ = 0;
  std::map<int, struct sigaction> installed_;
  int read_fd_ = -1;
  std::jthread thread_;
};

}  // namespace

std::function<void()> notifySignal(int sig, std::function<void()> fn) {
  return SignalHub::Get().Subscribe(sig, std::move(fn));
}

struct resizeNotifications::State {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool ended = false;
};

resizeNotifications::resizeNotifications() : state_(std::make_shared<State>()) {
  // The function captures the shared state and not this, so it holds no pointer to the object.
  stop_ = notifySignal(SIGWINCH, [s = state_] {
    std::lock_guard lk(s->mu);
    s->pending = true;
    s->cv.notify_all();
  });
}

resizeNotifications::~resizeNotifications() { stop_(); }

// Several resizes between two calls set the same flag and give a single true, so the caller should
// ask for the current size rather than count. An ended context wins over a pending resize, and
// ended is not reset, so later calls return false as well.
bool resizeNotifications::Wait(const base::Context& ctx) {
  auto s = state_;
  auto wake = ctx.AfterFunc([s] {
    std::lock_guard lk(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->pending || s->ended; });
  if (s->ended) return false;
  s->pending = false;
  return true;
}

FileInput::FileInput(int fd) : fd_(fd) {
  if (base::sys::OpenWake(wake_) != 0) wake_ = {};
}

FileInput::~FileInput() { base::sys::CloseWake(wake_); }

// The flag is set before the wake is signalled, so a Read that poll releases finds it on its next
// pass.
void FileInput::Interrupt() {
  std::lock_guard lk(mu_);
  interrupted_ = true;
  if (wake_.signal_fd >= 0) base::sys::SignalWake(wake_);
}

base::Result<size_t> FileInput::Read(base::MutableByteView buf) {
  // Answered before any wait; a read of zero bytes could return 0 and be taken for the end of
  // input.
  if (buf.empty()) return size_t{0};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (interrupted_) return base::ErrClosed;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.poll_fd, POLLIN, 0}};
    const nfds_t count = wake_.poll_fd >= 0 ? 2 : 1;
    if (poll(p, count, -1) < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno);
    }
    if (count == 2 && (p[1].revents & POLLIN)) continue;  // interrupted: checked above
    // Hang-up and error events also make revents nonzero and go on to read, which tells whether
    // data, the end or an error is there.
    if (p[0].revents == 0) continue;
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF;
    if (errno == EINTR || errno == EAGAIN) continue;
    // A terminal whose other side went away reads as its end.
    if (errno == EIO) return base::ErrEOF;
    return base::ErrnoError(errno);
  }
}

// May write less than buf and returns the count, so the caller has to send the rest. EINTR alone
// is retried.
base::Result<size_t> FileOutput::Write(base::ByteView buf) {
  for (;;) {
    const ssize_t n = write(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::ErrnoError(errno);
  }
}

}  // namespace quarrix::terminal
