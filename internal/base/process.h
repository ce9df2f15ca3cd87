// The one child-process runner: a program started in its own process group
// with its standard streams connected to readers, writers or descriptors,
// stopped with its group when its context ends, and waited for with its
// output copies bounded, so nothing it leaves behind (a grandchild still
// holding a pipe) can hold the caller.
//
//   base::Command cmd{.Path = "ssh", .Args = {"-V"}, .Stderr = &out};
//   auto proc = TRY(base::Process::Start(ctx, std::move(cmd)));
//   base::Status st = proc.Wait();  // "exit status 255", "signal 9", ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/io.h"

namespace quarrix::base {

// How long Wait lets the output copies run on once the process has ended.
inline constexpr Duration kProcessOutputGrace = std::chrono::seconds(2);

struct Command {
  // An absolute path, or a name looked up on PATH (no '/').
  std::string Path;
  // Arguments after the program name (argv[1] onwards); argv[0] is Path.
  std::vector<std::string> Args;
  // Standard input: StdinFd when it is >= 0 (the caller keeps its copy),
  // else Stdin when set (copied until it ends, then closed), else the null
  // device. A Stdin reader must return from Read once its source ends for
  // Wait to return.
  int StdinFd = -1;
  Reader* Stdin = nullptr;
  // Standard output: StdoutFd when it is >= 0 (the caller keeps its copy),
  // else copied to Stdout; standard error copied to Stderr; each discarded
  // when null.
  int StdoutFd = -1;
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  // Bound on the output copies after the process ended.
  Duration OutputGrace = kProcessOutputGrace;
  // Descriptors the program receives as 3, 4, ... in this order; the
  // caller keeps its copies. No other descriptor reaches it.
  std::vector<int> ExtraFds;
  // Entries ("NAME=value") that follow this process's own environment.
  std::vector<std::string> ExtraEnv;
};

// Wait's error for a process that did not exit with status 0, as a typed
// detail: As<ExitError>(err).
struct ExitError {
  int Code = -1;   // the exit status, or -1 when a signal ended it
  int Signal = 0;  // the signal that ended it, or 0
};

// The search-path lookup failed: `exec: "name": executable file not found
// in $PATH`.
extern const Error ErrNotFoundInPath;

// A terminal's size in characters.
struct WindowSize {
  uint16_t Rows = 24;
  uint16_t Cols = 80;
};

// How long StartDetached waits for an early failure by default.
inline constexpr Duration kDetachedStartCheck = std::chrono::seconds(1);

struct PtyProcess;

class Process {
 public:
  // Starts cmd. Fails (with nothing left running) when the program cannot
  // be found or executed. When ctx ends, the process group gets SIGKILL.
  static Result<Process> Start(const Context& ctx, Command cmd);

  // Starts cmd in a session of its own on a new pseudo-terminal of the
  // given size, which becomes its controlling terminal and its three
  // standard streams; cmd's stream fields must be unset. The terminal's
  // other side is Master: its output to read, its input to write. When ctx
  // ends, the session's process group gets SIGKILL.
  static Result<PtyProcess> StartPty(const Context& ctx, Command cmd, WindowSize size);

  // Starts a launcher (a terminal emulator, a viewer) in a session of its
  // own with its streams on the null device; it outlives ctx and this
  // call. Fails only when it cannot be started or when it ends with an
  // error within check (ctx ending shortens the check); once check has
  // passed it is reaped in the background whenever it ends. cmd's stream
  // fields must be unset. Returns its process id.
  static Result<pid_t> StartDetached(const Context& ctx, Command cmd,
                                     Duration check = kDetachedStartCheck);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Kills the group and waits, when Wait was not called.
  ~Process();

  pid_t Pid() const;

  // Waits for the process, then for its copies (at most OutputGrace), and
  // releases every thread and descriptor. The error is "exit status N" or
  // "signal N" (with ExitError), else the first copy error. Call once.
  Status Wait();

  // After Wait: the exit status (-1 when signalled) and the signal (0 when
  // it exited).
  int ExitCode() const;
  int Signal() const;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A process on a pseudo-terminal (StartPty).
struct PtyProcess {
  Process Proc;
  UniqueFd Master;
  // Sets the terminal's size; the process gets SIGWINCH.
  Status Resize(WindowSize size) const;
};

// The path a name runs from: itself when it holds a '/', else the first
// executable regular file of that name on PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace quarrix::base
