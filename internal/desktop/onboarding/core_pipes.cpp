// The installer core's Unix half: the two pipes the script inherits as
// descriptors 3 and 4, and the owned thread that serves its request lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/onboarding/internal.h"

namespace quarrix::desktop {
namespace {

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %w", base::ErrnoError(errno));
  return std::pair{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Waits until fd is ready for events; false once stop_fd is readable or
// the wait fails.
bool Ready(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool WriteLine(int fd, const std::string& line, int stop_fd) {
  size_t off = 0;
  while (off < line.size()) {
    if (!Ready(fd, POLLOUT, stop_fd)) return false;
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Answer(const base::Context& ctx, onboardingCoreScope& scope, std::string_view line) {
  onboardingCoreResponse r;
  std::vector<std::string> args;
  if (!base::FromJSON(line, args)) {
    r.Error = "invalid installation Core request";
  } else if (ctx.Done()) {
    r.Error = "installation action expired";
  } else if (base::Result<std::string> out = scope.call(ctx, args)) {
    r.Stdout = std::move(*out);
  } else {
    r.Error = out.error().Message();
  }
  // The encoder writes <, > and & as \u escapes.
  return base::ToJSON(r) + "\n";
}

}  // namespace

void serveOnboardingCore(const base::Context& ctx, onboardingCoreScope& scope, int in_fd,
                         int out_fd, int stop_fd) {
  // The answer pipe's reader may be gone: the write fails, no signal.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::string buf;
  buf.reserve(kCoreLineStart);
  std::vector<char> chunk(kCoreLineStart);
  for (;;) {
    size_t lf;
    while ((lf = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      if (!WriteLine(out_fd, Answer(ctx, scope, line), stop_fd)) return;
    }
    // A line longer than its bound ends the service.
    if (buf.size() >= kCoreLineMax) return;
    if (!Ready(in_fd, POLLIN, stop_fd)) return;
    const size_t want = std::min(chunk.size(), kCoreLineMax - buf.size());
    const ssize_t n = ::read(in_fd, chunk.data(), want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (buf.size() + static_cast<size_t>(n) > buf.capacity()) {
      buf.reserve(std::min(kCoreLineMax, buf.capacity() * 2));
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
}

base::Result<std::unique_ptr<onboardingCoreRun>> attachOnboardingCore(
    const base::Context& ctx, Core& app, const std::vector<std::string>& args,
    std::string_view cli) {
  onboardingCoreScope scope = TRY(newOnboardingCoreScope(app, args));
  auto [req_r, req_w] = TRY(Pipe());
  auto [ans_r, ans_w] = TRY(Pipe());
  auto [stop_r, stop_w] = TRY(Pipe());
  for (int fd : {req_r.Get(), ans_w.Get()}) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      return base::Errorf("pipe: %w", base::ErrnoError(errno));
    }
  }
  std::unique_ptr<onboardingCoreRun> run(new onboardingCoreRun());
  run->scope_ = std::move(scope);
  run->childWrite_ = std::move(req_w);
  run->childRead_ = std::move(ans_r);
  run->childFds_ = {run->childWrite_.Get(), run->childRead_.Get()};
  run->childEnv_ = {"SORVENET_INSTALL_CORE_WRITE_FD=3", "SORVENET_INSTALL_CORE_READ_FD=4",
                    "SORVENET_INSTALL_CORE_CLI=" + std::string(cli)};
  run->stopRead_ = std::move(stop_r);
  run->stopWrite_ = std::move(stop_w);
  onboardingCoreRun* raw = run.get();
  // The thread owns the console's two ends and closes them when it ends,
  // so the script sees its requests refused by the end of its pipes.
  run->server_ = std::jthread([raw, ctx, in = std::move(req_r), out = std::move(ans_w)]() mutable {
    serveOnboardingCore(ctx, raw->scope_, in.Get(), out.Get(), raw->stopRead_.Get());
  });
  // At the deadline the service ends with the script.
  const int stop_fd = run->stopWrite_.Get();
  run->onDeadline_ = ctx.AfterFunc([stop_fd] {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd, &b, 1);
  });
  return run;
}

void onboardingCoreRun::childStarted() {
  childWrite_ = base::UniqueFd();
  childRead_ = base::UniqueFd();
}

void onboardingCoreRun::release() {
  onDeadline_.Stop();
  if (stopWrite_.Valid()) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stopWrite_.Get(), &b, 1);
  }
  if (server_.joinable()) server_.join();
  childStarted();
  stopRead_ = base::UniqueFd();
  stopWrite_ = base::UniqueFd();
}

onboardingCoreRun::~onboardingCoreRun() { release(); }

}  // namespace quarrix::desktop
