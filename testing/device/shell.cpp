/*
 * Runs real commands and shells for the console over a stream. Serve reads the opening message,
 * answers it, and starts either a command with separate input, output and error channels or a
 * shell on a terminal. A reader thread then carries the console's messages to the child while the
 * calling thread sends the child's output back, reaps it and reports its exit. mu_ guards the
 * records and settings shared with tests, while the acknowledgement flags belong to one stream and
 * have their own lock. The faults are copied at the start and bend single steps along the way.
 */
#include "testing/device/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/protocol/frame.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing {

namespace {

constexpr size_t kOutputChunk = 32768;

// Frames to the console from the output loop and the input thread.
class Sender {
 public:
  explicit Sender(base::Conn& conn) : conn_(conn) {}
  bool Send(std::string_view type, base::ByteView data = {}, int32_t code = 0,
            int32_t sig = 0) {
    shellwire::Msg m;
    m.version = 1;
    m.type = std::string(type);
    m.data.assign(data.begin(), data.end());
    m.code = code;
    m.signal = sig;
    // Held for the whole write, so that frames sent from different threads cannot mix.
    std::lock_guard lk(mu_);
    return static_cast<bool>(protocol::Write(conn_, m));
  }

 private:
  base::Conn& conn_;
  std::mutex mu_;
};

// Gives the exit code and the signal. A child killed by SIGKILL (9) yields 137 and 9; one that
// exits with 3 yields 3 and 0.
std::pair<int32_t, int32_t> ExitOf(int status) {
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

void Reap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// argv and envp built before fork: the child only calls exec.
struct Argv {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> s) : strings(std::move(s)) {
    // The pointers lead into strings, so that vector must not change afterwards, and a copy of
    // this struct would still point into the original.
    for (auto& x : strings) ptrs.push_back(x.data());
    ptrs.push_back(nullptr);
  }
};

bool WriteAllFd(int fd, base::ByteView data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a command that closed its input into an error instead of a
    // SIGPIPE that would end the test process. A terminal is no socket, so it fails with ENOTSOCK
    // and goes through write.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) {
        const ssize_t w = write(fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data = data.subspan(static_cast<size_t>(w));
        continue;
      }
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

AgentStreamHandler DeviceShell::Handler() {
  return [self = shared_from_this()](const AgentSession& s, base::Conn& conn) {
    self->Serve(s, conn);
    // Counted after Serve returns by whatever path, so refused streams are included.
    std::lock_guard lk(self->mu_);
    self->finished_++;
    self->cv_.notify_all();
  };
}

void DeviceShell::SetFaults(const DeviceShellFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

std::vector<shellwire::Open> DeviceShell::Opens() const {
  std::lock_guard lk(mu_);
  return opens_;
}

std::vector<std::string> DeviceShell::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<std::pair<uint32_t, uint32_t>> DeviceShell::Resizes() const {
  std::lock_guard lk(mu_);
  return resizes_;
}

size_t DeviceShell::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

// The predicate runs with mu_ held, so it must not call methods of this object that lock it.
bool DeviceShell::WaitReceived(const std::function<bool(const std::vector<std::string>&)>& pred,
                               base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

// A matching size that was recorded before the call counts too.
bool DeviceShell::WaitResize(uint32_t rows, uint32_t cols, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return std::find(resizes_.begin(), resizes_.end(), std::make_pair(rows, cols)) !=
           resizes_.end();
  });
}

void DeviceShell::Note(const shellwire::Msg& m) {
  std::lock_guard lk(mu_);
  received_.push_back(m.type);
  if (m.type == "resize") resizes_.emplace_back(m.rows, m.cols);
  cv_.notify_all();
}

void DeviceShell::ReleaseStalls() {
  std::lock_guard lk(mu_);
  // Nothing sets this back, so later streams with stall_after_open pass their wait at once.
  released_ = true;
  cv_.notify_all();
}

void DeviceShell::SetExecEnvironment(DeviceExecEnvironment env) {
  std::lock_guard lk(mu_);
  exec_env_ = std::move(env);
}

size_t DeviceShell::ActiveExecs() const {
  std::lock_guard lk(mu_);
  return active_execs_;
}

size_t DeviceShell::PeakExecs() const {
  std::lock_guard lk(mu_);
  return peak_execs_;
}

void DeviceShell::Serve(const AgentSession& s, base::Conn& conn) {
  DeviceShellFaults faults;
  DeviceExecEnvironment exec_env;
  {
    std::lock_guard lk(mu_);
    faults = faults_;
    // Cleared under the same lock as the copy, so just one stream gets the faults.
    if (faults_.once) faults_ = {};
    exec_env = exec_env_;
  }
  shellwire::Open open;
  if (!protocol::Read(conn, open)) return;
  {
    std::lock_guard lk(mu_);
    opens_.push_back(open);
  }
  if (faults.stall) return agentdetail::Stall(conn);

  // Version 2 runs a single command, version 1 an interactive shell.
  const bool exec = open.version == 2;
  shellwire::Answer answer;
  answer.version = open.version;
  answer.request_id = open.request_id;
  answer.session_id = faults.wrong_session ? std::string(32, 'e') : s.session_id;
  answer.accepted = true;
  // A set deny reason wins over the request check. Zero rows or columns are refused for commands
  // too, though only a shell uses them.
  if (faults.deny) {
    answer.accepted = false;
    answer.reason = *faults.deny;
  } else if ((open.version != 1 && open.version != 2) || (exec && open.mode != "exec") ||
             (exec && open.command.empty()) || open.rows == 0 || open.cols == 0) {
    answer.accepted = false;
    answer.reason = "invalid-request";
  }
  if (!protocol::Write(conn, answer) || !answer.accepted) return;
  if (faults.stall_after_open) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
    // Stall must run without mu_, or the other streams and the test's queries would block.
    lk.unlock();
    return agentdetail::Stall(conn);
  }

  // The child's terminal or its three pipes; the child ends with the stream.
  pid_t pid = -1;
  int input_fd = -1;                // where input goes
  std::vector<int> output_fds;      // output, then standard error for a command
  if (exec) {
    int in[2], out[2], err[2];
    // Input uses a socket pair rather than a pipe, so that its write side can be shut down later
    // while the descriptor stays open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    Argv argv(open.command);
    // The process's environment, extra entries replacing the same names,
    // then the shim folder put first on PATH.
    std::vector<std::string> vars;
    // Keeps the "=", so "PATH=/bin" gives "PATH=" and does not match "PATHX=".
    auto name_of = [](std::string_view v) { return v.substr(0, v.find('=') + 1); };
    for (char** e = environ; *e != nullptr; e++) {
      std::string_view v(*e);
      bool replaced = false;
      for (const std::string& x : exec_env.extra) replaced = replaced || name_of(x) == name_of(v);
      if (!replaced) vars.emplace_back(v);
    }
    for (const std::string& extra : exec_env.extra) vars.push_back(extra);
    if (!exec_env.path_first.empty()) {
      // Runs after the extra entries are added, so a PATH given there gets the folder too: "/shim"
      // before "PATH=/usr/bin" gives "PATH=/shim:/usr/bin".
      for (std::string& v : vars) {
        if (v.starts_with("PATH=")) v = "PATH=" + exec_env.path_first + ":" + v.substr(5);
      }
    }
    Argv env(std::move(vars));
    // Spawned without copying this process: the device here lives inside a
    // large test process, whose fork (its pages marked copy-on-write on
    // every thread's CPU) costs more than the command when several run at
    // once. A command that cannot start goes the fork way below, which
    // reports it as a real device does.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The copies on 0, 1 and 2 survive exec, while the close-on-exec originals go away, so the
    // command holds no stray pipe ends.
    posix_spawn_file_actions_adddup2(&fa, in[1], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The command leads a new process group whose number is its pid, so killing -pid also reaches
    // the children that stayed in the group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid, argv.ptrs[0], &fa, &attr, argv.ptrs.data(), env.ptrs.data()) != 0) {
      pid = fork();
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pid == 0) {
      // After a fork in a threaded process only simple system calls are sound here, and _exit
      // skips the test process's own exit handlers.
      setpgid(0, 0);
      dup2(in[1], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execvpe(argv.ptrs[0], argv.ptrs.data(), env.ptrs.data());
      static const char kFailed[] = "exec failed\n";
      [[maybe_unused]] ssize_t n = write(2, kFailed, sizeof kFailed - 1);
      _exit(127);
    }
    // While this process held the write ends open, the reads below would not see the end of the
    // output.
    close(in[1]);
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
      // Set here too, so the group exists before any kill aims at it.
      setpgid(pid, pid);
      std::lock_guard lk(mu_);
      peak_execs_ = std::max(peak_execs_, ++active_execs_);
    }
    input_fd = in[0];
    output_fds = {out[0], err[0]};
  } else {
    Argv argv({"sh"});
    Argv env({"TERM=" + open.term, "PATH=/usr/bin:/bin", "HOME=/tmp", "PS1=$ "});
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(open.rows);
    ws.ws_col = static_cast<unsigned short>(open.cols);
    int master = -1;
    // The window size is set before the shell starts. One descriptor serves both ways here, so
    // input_fd and output_fds hold the same number.
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      execve("/bin/sh", argv.ptrs.data(), env.ptrs.data());
      _exit(127);
    }
    if (pid < 0) return;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    input_fd = master;
    output_fds = {master};
  }
  if (pid < 0) return;

  Sender sender(conn);
  std::mutex ack_mu;
  std::condition_variable ack_cv;
  // acked, input_ended and gone are guarded by ack_mu and mean that the exit was acknowledged,
  // that input ended, and that the reader is finished. crashed is atomic because the output loop
  // tests it without the lock.
  bool acked = false, gone = false, input_ended = false;
  std::atomic<bool> crashed{false};
  auto wait_input_end = [&] {
    std::unique_lock lk(ack_mu);
    ack_cv.wait(lk, [&] { return input_ended || gone; });
  };
  // The console's messages: input to the child, sizes to the terminal.
  std::thread reader([&] {
    for (;;) {
      shellwire::Msg m;
      if (!protocol::Read(conn, m)) break;
      // Noted before it is acted on, so a test may see "input" before the child has received it.
      Note(m);
      if (m.type == "input" && faults.close_on_input) {
        // Set before the kill, so that the output loop, woken by the child's death, does not
        // report a normal exit.
        crashed = true;
        kill(pid, SIGKILL);
        base::IgnoreError(conn.Close());
        break;
      }
      if (m.type == "input") {
        WriteAllFd(input_fd, m.data);
      } else if (m.type == "eof") {
        {
          std::lock_guard lk(ack_mu);
          input_ended = true;
          ack_cv.notify_all();
        }
        if (exec) {
          // The command reads end of file, yet its output keeps flowing.
          shutdown(input_fd, SHUT_WR);
        } else {
          // A terminal cannot be half closed. Ctrl-D at the start of a line makes its reader see
          // end of file.
          const uint8_t eot = 0x04;
          WriteAllFd(input_fd, base::ByteView(&eot, 1));
        }
      } else if (m.type == "resize" && !exec) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(m.rows);
        ws.ws_col = static_cast<unsigned short>(m.cols);
        ioctl(input_fd, TIOCSWINSZ, &ws);
      } else if (m.type == "exit-ack") {
        std::lock_guard lk(ack_mu);
        acked = true;
        ack_cv.notify_all();
      }
    }
    // The console went away: so does the child and all it started.
    kill(exec ? -pid : pid, SIGKILL);
    std::lock_guard lk(ack_mu);
    // Set however the loop ended, so no wait on ack_cv outlives the reader.
    gone = true;
    ack_cv.notify_all();
  });

  base::Bytes buf(kOutputChunk);
  std::vector<bool> open_fds(output_fds.size(), true);
  for (size_t live = output_fds.size(); live > 0 && !crashed;) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < output_fds.size(); i++) {
      // poll skips an entry of -1, so finished outputs keep their place and i still matches
      // output_fds.
      p.push_back({open_fds[i] ? output_fds[i] : -1, POLLIN, 0});
    }
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < p.size() && !crashed; i++) {
      // Any event leads to a read, not just POLLIN: a hangup may come alone, and the read then
      // reports the end.
      if (p[i].revents == 0) continue;
      const ssize_t n = read(output_fds[i], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of the pipe, or EIO once the terminal's child is gone
        open_fds[i] = false;
        live--;
        continue;
      }
      const base::ByteView chunk(buf.data(), static_cast<size_t>(n));
      // Index 0 is the output and 1 a command's standard error; a terminal has both mixed in index
      // 0. A failed send ends the stream as a crash.
      if (!sender.Send(i == 0 ? "output" : "stderr", chunk)) crashed = true;
      if (faults.close_after_output) crashed = true;
    }
  }

  if (crashed && faults.close_after_output) {
    // Holds the close back until the console has ended its input or gone away.
    wait_input_end();
    base::IgnoreError(conn.Close());
  }
  // Without this the wait below could last as long as a child that is still running.
  if (crashed) kill(pid, SIGKILL);
  int status = 0;
  if (exec) {
    // A command may close its output before it has finished exiting (an
    // exit handler closing standard error): it ends on its own first. Then
    // whatever it left running goes with it; the leader, waited for but not
    // yet reaped, keeps the group's number from being reused meanwhile.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    kill(-pid, SIGKILL);
  }
  Reap(pid, &status);
  if (exec) {
    std::lock_guard lk(mu_);
    // Lowered before the exit is sent, so a test that has seen the exit no longer finds this
    // command in ActiveExecs.
    active_execs_--;
  }
  if (!crashed) {
    const auto [code, sig] = ExitOf(status);
    sender.Send("exit", {}, code, sig);
    // Commands end with a handshake: "exit" from here, "exit-ack" from the console,
    // "exit-confirmed" from here. If the console leaves without acknowledging, nothing more is
    // sent.
    if (exec) {
      if (faults.duplicate_exit) sender.Send("exit", {}, code, sig);
      if (faults.output_after_exit) {
        const std::string late = "late\n";
        sender.Send("output", base::ByteView(reinterpret_cast<const uint8_t*>(late.data()),
                                             late.size()));
      }
      std::unique_lock lk(ack_mu);
      ack_cv.wait(lk, [&] { return acked || gone; });
      if (acked && !faults.no_confirmation) {
        lk.unlock();
        sender.Send("exit-confirmed");
      } else if (faults.no_confirmation) {
        lk.unlock();
        // Called with ack_mu released, since wait_input_end takes it again.
        wait_input_end();
        base::IgnoreError(conn.Close());
      }
    }
  }
  // The console closes the stream after the exit, which ends the reader.
  if (!crashed && !exec) {
    std::unique_lock lk(ack_mu);
    ack_cv.wait(lk, [&] { return gone; });
  }
  // Bounds the join: if the console does not close the stream within ten seconds, the read fails
  // and the reader ends.
  if (exec) base::IgnoreError(conn.SetReadDeadline(base::MonoClock::now() + std::chrono::seconds(10)));
  // The reader uses input_fd and this function's locals by reference, so it must end before either
  // goes away.
  reader.join();
  for (int fd : output_fds) {
    // A shell's descriptor is in both places and must be closed once: a second close could hit a
    // number that another thread has just been given.
    if (fd != input_fd) close(fd);
  }
  close(input_fd);
}

}  // namespace quarrix::testing
