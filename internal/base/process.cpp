#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/base/sys/sys.h"

extern char** environ;

namespace quarrix::base {

constinit const Error ErrNotFoundInPath{Sentinel{}, "executable file not found in $PATH"};

namespace {

constexpr size_t kCopyChunk = 32 * 1024;
constexpr size_t kDrainAfterWake = 1 << 20;

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::array<UniqueFd, 2>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %w", ErrnoError(errno));
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Waits until fd is ready for events or the wake fires; false on the wake.
bool PollReady(int fd, short events, const sys::WakeFds& wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake.poll_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Spawns path with the file actions fa (which set up fds 0 to 2 and the
// extra descriptors after them; every other descriptor is closed), in a
// process group of its own or, with new_session, a session of its own, with
// default signal handling and cmd's extra environment entries.
Result<pid_t> Spawn(const std::string& path, const Command& cmd, posix_spawn_file_actions_t& fa,
                    bool new_session) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session leader leads its own process group too.
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#if defined(__linux__)
  // Only the standard streams and the extra descriptors reach the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(cmd.ExtraFds.size()));
#else
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (!cmd.ExtraEnv.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) envp.push_back(*e);
    for (auto& e : cmd.ExtraEnv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env);
  if (rc != 0) return Errorf("fork/exec %s: %w", path, ErrnoError(rc));
  return pid;
}

Status NoStreams(const Command& cmd) {
  if (cmd.StdinFd >= 0 || cmd.Stdin != nullptr || cmd.StdoutFd >= 0 || cmd.Stdout != nullptr ||
      cmd.Stderr != nullptr || !cmd.ExtraFds.empty()) {
    return Error("process: this start takes no standard stream of the caller");
  }
  return Ok();
}

Status StatusOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return Errorf("signal %d", sig).WithDetail(ExitError{.Code = -1, .Signal = sig});
  }
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (code != 0) {
    return Errorf("exit status %d", code).WithDetail(ExitError{.Code = code, .Signal = 0});
  }
  return Ok();
}

// Reaps launchers that outlived their start check, whenever they end: one
// thread for the whole program, started with the first, stopped at exit.
class Reaper {
 public:
  ~Reaper() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    sys::SignalWake(wake_);
    thread_.join();
    sys::CloseWake(wake_);
  }

  Status Add(pid_t pid, UniqueFd exit_fd) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) {
      if (sys::OpenWake(wake_) != 0) return Errorf("process reaper: %w", ErrnoError(errno));
      thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    }
    children_.emplace_back(pid, std::move(exit_fd));
    sys::SignalWake(wake_);
    return Ok();
  }

 private:
  void Loop(std::stop_token stop) {
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.assign(1, pollfd{wake_.poll_fd, POLLIN, 0});
      {
        std::lock_guard lk(mu_);
        for (const auto& c : children_) fds.push_back({c.second.Get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) sys::DrainWake(wake_);
      std::lock_guard lk(mu_);
      std::erase_if(children_, [&](const std::pair<pid_t, UniqueFd>& c) {
        for (size_t i = 1; i < fds.size(); i++) {
          if (fds[i].fd == c.second.Get() && fds[i].revents != 0) {
            while (::waitpid(c.first, nullptr, 0) < 0 && errno == EINTR) {
            }
            return true;
          }
        }
        return false;
      });
    }
  }

  std::mutex mu_;
  std::vector<std::pair<pid_t, UniqueFd>> children_;
  sys::WakeFds wake_;
  std::jthread thread_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
      const size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      const std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
      if (Executable(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Errorf("exec: %q: %w", name, ErrNotFoundInPath);
}

struct Process::State {
  pid_t pid = -1;
  bool waited = false;
  int code = -1;
  int signal = 0;
  Duration grace{};
  sys::WakeFds wake;
  Context::AfterFuncHandle stop_on_done;

  std::mutex mu;
  std::condition_variable cv;
  int copies_running = 0;
  std::optional<Error> copy_err;
  std::vector<std::jthread> copies;

  void Finish(std::optional<Error> err) {
    std::lock_guard lk(mu);
    if (err && !copy_err) copy_err = std::move(err);
    copies_running--;
    cv.notify_all();
  }

  // From the pipe to w until end of output or the wake. After the wake,
  // what the process wrote before it ended is still in the pipe: that much
  // (bounded, as a grandchild may keep writing) is copied too.
  void CopyOut(UniqueFd fd, Writer* w) {
    std::optional<Error> err;
    std::vector<uint8_t> buf(kCopyChunk);
    bool woken = false;
    size_t after_wake = 0;
    for (;;) {
      if (!woken && !PollReady(fd.Get(), POLLIN, wake)) woken = true;
      if (woken && after_wake >= kDrainAfterWake) break;
      const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (woken) break;
        continue;
      }
      if (n < 0) {
        err = Errorf("read output: %w", ErrnoError(errno));
        break;
      }
      if (n == 0) break;
      if (woken) after_wake += static_cast<size_t>(n);
      if (auto st = WriteAll(*w, ByteView(buf.data(), static_cast<size_t>(n))); !st) {
        err = st.error();
        break;  // closing the read end tells the writer
      }
    }
    fd = UniqueFd();
    Finish(std::move(err));
  }

  // From r to the pipe until r ends, the process stops reading, or the wake.
  void CopyIn(Reader* r, UniqueFd fd) {
    // A write to a pipe whose reader has gone raises SIGPIPE at this thread;
    // blocked here, it stays pending and goes with the thread, and the write
    // fails with EPIPE instead.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::optional<Error> err;
    std::vector<uint8_t> buf(kCopyChunk);
    bool open = true;
    while (open) {
      auto n = r->Read(MutableByteView(buf.data(), buf.size()));
      if (!n) {
        if (!Is(n.error(), ErrEOF)) err = n.error();
        break;
      }
      size_t off = 0;
      while (off < *n) {
        if (!PollReady(fd.Get(), POLLOUT, wake)) {
          open = false;
          break;
        }
        const ssize_t w = ::write(fd.Get(), buf.data() + off, *n - off);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          if (errno != EPIPE) err = Errorf("write input: %w", ErrnoError(errno));
          open = false;
          break;
        }
        off += static_cast<size_t>(w);
      }
    }
    fd = UniqueFd();
    Finish(std::move(err));
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->waited) IgnoreError(Wait());
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  if (s_ && !s_->waited) {
    ::kill(-s_->pid, SIGKILL);
    IgnoreError(Wait());
  }
}

pid_t Process::Pid() const { return s_->pid; }
int Process::ExitCode() const { return s_->code; }
int Process::Signal() const { return s_->signal; }

Result<Process> Process::Start(const Context& ctx, Command cmd) {
  if (auto err = ctx.Err()) return *err;
  const std::string path = TRY(LookPath(cmd.Path));

  auto st = std::make_unique<State>();
  st->grace = cmd.OutputGrace;
  if (sys::OpenWake(st->wake) != 0) return Errorf("process wake-up: %w", ErrnoError(errno));
  ScopeExit close_wake([&] {
    if (st) sys::CloseWake(st->wake);
  });

  // The child's ends, and the parent's ends with their copy jobs.
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.Valid()) return Errorf("open /dev/null: %w", ErrnoError(errno));
  std::array<int, 3> child_fds = {null_fd.Get(), null_fd.Get(), null_fd.Get()};
  std::vector<UniqueFd> child_ends;
  UniqueFd in_w;
  std::array<UniqueFd, 2> out_r;
  if (cmd.StdinFd >= 0) {
    child_fds[0] = cmd.StdinFd;
  } else if (cmd.Stdin != nullptr) {
    auto p = TRY(Pipe());
    if (::fcntl(p[1].Get(), F_SETFL, O_NONBLOCK) != 0) {
      return Errorf("pipe: %w", ErrnoError(errno));
    }
    child_fds[0] = p[0].Get();
    child_ends.push_back(std::move(p[0]));
    in_w = std::move(p[1]);
  }
  if (cmd.StdoutFd >= 0) {
    child_fds[1] = cmd.StdoutFd;
    cmd.Stdout = nullptr;
  }
  Writer* writers[2] = {cmd.Stdout, cmd.Stderr};
  for (int i = 0; i < 2; i++) {
    // Discarded output goes to the null device: nothing to copy.
    if (writers[i] == nullptr) continue;
    auto p = TRY(Pipe());
    if (::fcntl(p[0].Get(), F_SETFL, O_NONBLOCK) != 0) {
      return Errorf("pipe: %w", ErrnoError(errno));
    }
    child_fds[static_cast<size_t>(i) + 1] = p[1].Get();
    child_ends.push_back(std::move(p[1]));
    out_r[static_cast<size_t>(i)] = std::move(p[0]);
  }

  // The extra descriptors are first copied above every target number, so
  // that no dup2 into place overwrites a source still to be copied (the
  // standard streams are placed before them).
  const int first_free = 3 + static_cast<int>(cmd.ExtraFds.size());
  std::vector<UniqueFd> extra;
  for (int fd : cmd.ExtraFds) {
    UniqueFd high(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!high.Valid()) return Errorf("extra descriptor: %w", ErrnoError(errno));
    extra.push_back(std::move(high));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit destroy_fa([&] { posix_spawn_file_actions_destroy(&fa); });
  for (int i = 0; i < 3; i++)
    posix_spawn_file_actions_adddup2(&fa, child_fds[static_cast<size_t>(i)], i);
  for (size_t i = 0; i < extra.size(); i++) {
    posix_spawn_file_actions_adddup2(&fa, extra[i].Get(), 3 + static_cast<int>(i));
  }
  const pid_t pid = TRY(Spawn(path, cmd, fa, false));
  extra.clear();
  st->pid = pid;
  child_ends.clear();
  null_fd = UniqueFd();

  State* raw = st.get();
  raw->stop_on_done = ctx.AfterFunc([raw] { ::kill(-raw->pid, SIGKILL); });
  // Counted before the first copy starts: a copy that ends at once counts
  // down under the lock, which this thread does not hold.
  raw->copies_running = in_w.Valid() ? 1 : 0;
  for (const auto& fd : out_r) raw->copies_running += fd.Valid() ? 1 : 0;
  if (in_w.Valid()) {
    raw->copies.emplace_back(
        [raw, r = cmd.Stdin, fd = std::move(in_w)]() mutable { raw->CopyIn(r, std::move(fd)); });
  }
  for (size_t i = 0; i < 2; i++) {
    if (!out_r[i].Valid()) continue;
    raw->copies.emplace_back([raw, w = writers[i], fd = std::move(out_r[i])]() mutable {
      raw->CopyOut(std::move(fd), w);
    });
  }
  close_wake.Release();
  return Process(std::move(st));
}

Result<PtyProcess> Process::StartPty(const Context& ctx, Command cmd, WindowSize size) {
  TRY(NoStreams(cmd));
  if (auto err = ctx.Err()) return *err;
  const std::string path = TRY(LookPath(cmd.Path));

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid()) return Errorf("open pseudo-terminal: %w", ErrnoError(errno));
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    return Errorf("open pseudo-terminal: %w", ErrnoError(errno));
  }
  char name[128];
  if (const int rc = ::ptsname_r(master.Get(), name, sizeof name); rc != 0) {
    return Errorf("open pseudo-terminal: %w", ErrnoError(rc));
  }
  PtyProcess out{.Proc = Process(nullptr), .Master = std::move(master)};
  TRY(out.Resize(size));

  auto st = std::make_unique<State>();
  if (sys::OpenWake(st->wake) != 0) return Errorf("process wake-up: %w", ErrnoError(errno));
  ScopeExit close_wake([&] {
    if (st) sys::CloseWake(st->wake);
  });
  // Opened by the new session's leader, the terminal becomes its
  // controlling terminal; this process never opens that side, so reading
  // Master fails once every holder of the terminal has gone.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit destroy_fa([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  st->pid = TRY(Spawn(path, cmd, fa, true));
  State* raw = st.get();
  raw->stop_on_done = ctx.AfterFunc([raw] { ::kill(-raw->pid, SIGKILL); });
  close_wake.Release();
  out.Proc = Process(std::move(st));
  return out;
}

Status PtyProcess::Resize(WindowSize size) const {
  winsize ws{};
  ws.ws_row = size.Rows;
  ws.ws_col = size.Cols;
  if (::ioctl(Master.Get(), TIOCSWINSZ, &ws) != 0) {
    return Errorf("set terminal size: %w", ErrnoError(errno));
  }
  return Ok();
}

Result<pid_t> Process::StartDetached(const Context& ctx, Command cmd, Duration check) {
  TRY(NoStreams(cmd));
  if (auto err = ctx.Err()) return *err;
  const std::string path = TRY(LookPath(cmd.Path));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit destroy_fa([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const pid_t pid = TRY(Spawn(path, cmd, fa, true));
  UniqueFd exit_fd(sys::ProcessExitFd(pid));
  if (!exit_fd.Valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Errorf("watch %s: %w", path, ErrnoError(e));
  }

  sys::WakeFds wake;
  if (sys::OpenWake(wake) != 0) return Errorf("process wake-up: %w", ErrnoError(errno));
  ScopeExit close_wake([&] { sys::CloseWake(wake); });
  {
    auto stop = ctx.AfterFunc([&wake] { sys::SignalWake(wake); });
    const MonoTime until = MonoClock::now() + check;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - MonoClock::now());
      pollfd p[2] = {{exit_fd.Get(), POLLIN, 0}, {wake.poll_fd, POLLIN, 0}};
      const int n = ::poll(p, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && p[0].revents != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        TRY(StatusOf(status));
        return pid;
      }
      break;  // the check passed, or ctx ended
    }
  }
  TRY(TheReaper().Add(pid, std::move(exit_fd)));
  return pid;
}

Status Process::Wait() {
  State& st = *s_;
  st.waited = true;
  // Wait without reaping first: while the leader is a zombie its group id
  // cannot name anyone else, so the kill on the context's end stays safe
  // until it is withdrawn.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  st.stop_on_done.Stop();
  int status = 0;
  while (::waitpid(st.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }

  {
    std::unique_lock lk(st.mu);
    st.cv.wait_for(lk, st.grace, [&] { return st.copies_running == 0; });
  }
  // Whatever still holds a pipe (a grandchild) is no longer waited for.
  sys::SignalWake(st.wake);
  st.copies.clear();  // joins
  sys::CloseWake(st.wake);

  TRY(StatusOf(status));
  if (st.copy_err) return *st.copy_err;
  return Ok();
}

}  // namespace quarrix::base
