#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit destroy_fa([&] { posix_spawn_file_actions_destroy(&fa); });
  for (int i = 0; i < 3; i++)
    posix_spawn_file_actions_adddup2(&fa, child_fds[static_cast<size_t>(i)], i);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__linux__)
  // Only the three standard streams reach the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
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
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  if (rc != 0) return Errorf("fork/exec %s: %w", path, ErrnoError(rc));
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

  if (st.signal != 0) {
    return Errorf("signal %d", st.signal).WithDetail(ExitError{.Code = -1, .Signal = st.signal});
  }
  if (st.code != 0) {
    return Errorf("exit status %d", st.code).WithDetail(ExitError{.Code = st.code, .Signal = 0});
  }
  if (st.copy_err) return *st.copy_err;
  return Ok();
}

}  // namespace quarrix::base
