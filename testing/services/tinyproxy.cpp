/*
 * Runs tinyproxy as a child process with its configuration, log and optional hosts file in a fresh
 * temporary directory. Start makes the directory, writes the files, spawns the process and polls
 * until the port accepts a connection. The object exists from the first step, so on an early
 * return its destructor removes whatever has been set up so far. The child's output goes to the
 * log file, which Log reads back and the startup errors quote.
 */
#include "testing/services/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/conn.h"

extern char** environ;

namespace quarrix::testing {

constinit const base::Error ErrNoMountNamespace{base::Sentinel{},
                                                "private mount namespace unavailable"};

namespace {

// Starts argv[0], which must be a full path because posix_spawn does not search PATH. The child
// gets the parent's environment, and args borrows the strings in argv, which outlive the call.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Runs after descriptor 1 has been opened on the log, so stderr joins stdout there. File actions
  // are carried out in the order they were added.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Errorf("spawn %s: %w", argv[0], base::ErrnoError(rc));
  return pid;
}

// Waits up to `limit` for pid to exit; its status, or nullopt.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A match also reaps the child, so the caller must not wait for or signal that pid again. The
    // check comes before the deadline test, so even a zero limit looks once.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Finds out by trying: runs /bin/true in a new mount namespace and expects exit status 0. A child
// still running after five seconds is killed and reaped.
bool CanMakeMountNamespace(const std::string& log) {
  auto pid = Spawn({"/usr/bin/unshare", "-m", "/bin/true"}, log);
  if (!pid) return false;
  auto status = WaitExit(*pid, std::chrono::seconds(5));
  if (!status) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Binding port 0 makes the kernel choose a port. The number is read while the listener is open,
// and the listener is then closed so that tinyproxy can bind it.
base::Result<uint16_t> FreePort() {
  auto l = TRY(base::ListenTCP("127.0.0.1:0"));
  auto hp = TRY(base::SplitHostPort(l->LocalAddr().address));
  base::IgnoreError(l->Close());
  return static_cast<uint16_t>(std::stoi(hp.second));
}

}  // namespace

base::Result<std::unique_ptr<TinyProxy>> TinyProxy::Start(const TinyProxyOptions& opts) {
  std::unique_ptr<TinyProxy> p(new TinyProxy());
  char tmpl[] = "/tmp/quarrix-tinyproxy-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Errorf("tinyproxy: mkdtemp: %w", base::ErrnoError(errno));
  p->dir_ = tmpl;
  std::string log = p->dir_ + "/log";
  if (!opts.loopback_names.empty() && !CanMakeMountNamespace(log)) return ErrNoMountNamespace;

  p->port_ = TRY(FreePort());
  std::string conf = p->dir_ + "/tinyproxy.conf";
  {
    std::ofstream f(conf);
    f << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
      << "Allow 127.0.0.1\nLogLevel Info\nDisableViaHeader Yes\n";
    for (uint16_t port : opts.connect_ports) f << "ConnectPort " << port << "\n";
    if (opts.basic_auth)
      f << "BasicAuth " << opts.basic_auth->first << " " << opts.basic_auth->second << "\n";
  }
  std::vector<std::string> argv;
  if (opts.loopback_names.empty()) {
    argv = {kTinyproxyBinary, "-d", "-c", conf};
  } else {
    std::string hosts = p->dir_ + "/hosts";
    {
      std::ofstream f(hosts);
      f << "127.0.0.1 localhost\n";
      for (const auto& n : opts.loopback_names) f << "127.0.0.1 " << n << "\n";
    }
    // unshare makes the mount private to the new namespace, so the bind
    // mount never reaches the rest of the machine.
    argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount --bind '" + hosts + "' /etc/hosts && exec " + kTinyproxyBinary + " -d -c '" +
                conf + "'"};
  }
  p->pid_ = TRY(Spawn(argv, log));

  // Ready once it accepts a connection; bounded at five seconds.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (int status = 0; waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      // The child has been reaped, so the destructor must not signal this pid. The log is read
      // into the error before p, and the directory with it, goes away.
      p->pid_ = -1;
      return base::Errorf("tinyproxy exited early: %s", p->Log());
    }
    // Limits one attempt to a second. A refused connection fails sooner and is tried again after
    // 20 ms.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    if (auto c = base::DialTCP(ctx, p->Address())) {
      base::IgnoreError((*c)->Close());
      return p;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return base::Errorf("tinyproxy did not start listening: %s", p->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TinyProxy::~TinyProxy() {
  // Guards the -1 of a proxy that was never started or was already reaped: kill with -1 would
  // signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The optional is empty only on timeout; an exit status of 0 still counts as an exit. SIGKILL
    // follows after three seconds without one.
    if (!WaitExit(pid_, std::chrono::seconds(3))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TinyProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TinyProxy::URL() const { return "http://" + Address(); }

std::string TinyProxy::Log() const {
  std::ifstream f(dir_ + "/log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quarrix::testing
