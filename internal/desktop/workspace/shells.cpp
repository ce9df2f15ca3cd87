/*
 * Runs interactive shells for the page, either through the admin client or as a local ssh process
 * behind a tunnel. Both routes enter a handle in the shells table under core.mu, then spawn a task
 * that sends output as events, removes the entry and emits the exit event. Keyboard input goes
 * from WriteShell through a shellInput that makes the writer wait for the reader. Stopping a shell
 * only signals it; the task does the cleaning up, so the entry stays until the task gets there.
 */
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/process.h"
#include "internal/desktop/workspace/internal.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

constinit const base::Error ErrClosedPipe{base::Sentinel{}, "io: read/write on closed pipe"};

// Keyboard input of one shell: a write returns once the terminal client has
// read all of it, or once either end is closed. Whole writes follow one
// another.
class shellInput final : public terminal::InterruptibleInput {
 public:
  // Keeps a view of the caller's bytes rather than a copy, which works because it doesn't return
  // while a reader may still need them. The outer mutex is held for the whole call, so a second
  // write can't replace pending bytes. Empty data returns at once.
  base::Status Write(base::ByteView data) {
    std::lock_guard whole(writeMu_);
    std::unique_lock lock(mu_);
    if (writeClosed_ || readClosed_) return ErrClosedPipe;
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || writeClosed_ || readClosed_; });
    // One end closed before all bytes were read; some may have been taken already. The view is
    // cleared because the caller's bytes may vanish after the return.
    if (!pending_.empty()) {
      pending_ = {};
      return ErrClosedPipe;
    }
    return base::Ok();
  }

  // Takes what fits and leaves the rest for the next call. With 10 bytes pending and a buffer of
  // 4, three reads return 4, 4 and 2, and only the last one wakes the writer.
  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
    // A closed reading side comes first and gives an error; a closed writing side gives the normal
    // end of input. Either one wins over bytes still pending.
    if (readClosed_) return ErrClosedPipe;
    if (writeClosed_) return base::ErrEOF;
    const size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_ = pending_.subspan(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }

  // The terminal client sees the end of input.
  void CloseWrite() {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    cv_.notify_all();
  }
  void Interrupt() override { CloseRead(); }

 private:
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::ByteView pending_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
};

namespace {

constexpr uint32_t kMaxTerminalSide = 4096;
constexpr size_t kMaxShellInput = 32768;
constexpr int kMaxShells = 8;
constexpr size_t kResizeRoom = 4;

// One read of a descriptor, retried on EINTR; 0 at the end or on an error
// (a pseudo-terminal master reports its end as EIO).
size_t readSome(int fd, std::vector<uint8_t>& buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A short write continues with the remainder, while a result of 0 counts as failure so the
    // loop can't spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The upper bound of 4096 also keeps both sides within 16 bits, which the casts to WindowSize rely
// on.
bool validDimensions(uint32_t rows, uint32_t cols) {
  return rows >= 1 && rows <= kMaxTerminalSide && cols >= 1 && cols <= kMaxTerminalSide;
}

// Terminal output: each write of the terminal client is one event.
class shellOutput final : public base::Writer {
 public:
  shellOutput(Core& app, std::string id, std::string instance)
      : app_(app), id_(std::move(id)), instance_(std::move(instance)) {}
  base::Result<size_t> Write(base::ByteView buf) override {
    ShellEvent ev;
    ev.ID = id_;
    ev.Instance = instance_;
    // Terminal output is raw bytes, and one event may end in the middle of a UTF-8 character, so
    // it travels as Base64. WriteShell expects its input in the same form.
    ev.Data = base::Base64Encode(buf);
    app_.emit(kEventShellData, ev);
    return buf.size();
  }

 private:
  Core& app_;
  const std::string id_;
  const std::string instance_;
};

// What the opening waits for: the session description or the worker's end.
// Each is set once and never waited on by the worker.
struct shellOpening {
  // Shared by the opener and the worker through a shared_ptr, since the worker can outlive an
  // opener that timed out.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<session::Info> opened;
  std::optional<base::Status> ended;
};

}  // namespace

base::Result<ShellOpened> Workspace::StartShell(uint32_t rows, uint32_t cols) {
  // The empty instance stands for the current client's device, and such a shell starts only when
  // no other is active.
  return startShellContext(core.context(), "", core.currentClient(), rows, cols);
}

base::Result<ShellOpened> Workspace::StartShellForDevice(std::string instance, uint32_t rows,
                                                   uint32_t cols) {
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  return startShellContext(core.context(), std::move(instance), std::move(c), rows, cols);
}

base::Result<ShellOpened> Workspace::startShellContext(const base::Context& parent, std::string instance,
                                                 std::shared_ptr<const admincore::Client> c,
                                                 uint32_t rows, uint32_t cols) {
  if (!validDimensions(rows, cols)) return base::Error("invalid terminal dimensions");
  std::string id = TRY(desktopID());
  auto [sctx, cancel] = base::WithCancel(parent);
  auto input = std::make_shared<shellInput>();
  auto resize = std::make_shared<terminal::SizeQueue>(kResizeRoom);
  // Copies of the handle share the same input and size queue, so a copy taken from the table still
  // reaches the running shell.
  shellHandle h{.instance = instance,
                .input = input,
                .resize = resize,
                .cancel = cancel,
                .closeInput = [input] { input->CloseWrite(); }};
  {
    std::lock_guard lock(core.mu);
    // With shells open for A and B, a start for C passes, while A is refused as a duplicate and an
    // empty instance is refused because the table isn't empty. An eighth shell passes, a ninth
    // doesn't.
    bool refused = static_cast<int>(shells.size()) >= kMaxShells ||
                   (instance.empty() && !shells.empty());
    for (const auto& [other_id, other] : shells) refused = refused || other.instance == instance;
    // Takes the place under the lock that made the check, before the worker runs, so two starts at
    // once can't both pass for one device.
    if (!refused && !tablesClosed) shells[id] = h;
    if (refused || tablesClosed) {
      cancel();
      input->CloseWrite();
      input->CloseRead();
      if (tablesClosed) return base::Error(std::string(kWorkspaceClosed));
      return base::Error("a shell is already active for this device or the desktop limit was reached");
    }
  }

  auto opening = std::make_shared<shellOpening>();
  // Captures by value, because the worker runs on after this method returns; the shared pointers
  // keep the client, the input and the queue alive.
  core.spawn([this, id, instance, c, sctx, rows, cols, input, resize, opening] {
    shellOutput output(core, id, instance);
    terminal::ClientOptions opts;
    opts.Input = input.get();
    opts.Output = &output;
    opts.Rows = rows;
    opts.Cols = cols;
    opts.Resize = resize;
    admincore::ShellOutcome outcome = c->Shell(sctx, opts, [&opening](const session::Info& info) {
      std::lock_guard lock(opening->mu);
      opening->opened = info;
      opening->cv.notify_all();
    });
    {
      std::lock_guard lock(core.mu);
      // Removed before the exit event goes out, so a page that answers the event with a new shell
      // isn't refused because of this one.
      shells.erase(id);
    }
    // Releases a WriteShell that is still waiting for its bytes to be read; it then gets
    // ErrClosedPipe.
    input->CloseRead();
    input->CloseWrite();
    resize->Close();
    ShellEvent ev;
    ev.ID = id;
    ev.Instance = instance;
    ev.Code = outcome.Exit.Code;
    ev.Signal = outcome.Exit.Signal;
    // Being cancelled is the ordinary way to stop a shell, so it ends without an error text.
    if (!outcome.Err && !base::Is(outcome.Err.error(), base::ErrCanceled)) {
      ev.Error = outcome.Err.error().Message();
    }
    core.emit(kEventShellExit, ev);
    std::lock_guard lock(opening->mu);
    // Set after the exit event, so an opener that learns of a failure here returns once that event
    // has been emitted.
    opening->ended = outcome.Err;
    opening->cv.notify_all();
  });

  std::unique_lock lock(opening->mu);
  // The wait lets go of the mutex so the worker can record its answer. A shell that opened and
  // ended before this thread woke has both values set and is reported as opened.
  bool answered = opening->cv.wait_for(lock, shellOpenTimeout, [&] {
    return opening->opened.has_value() || opening->ended.has_value();
  });
  if (!answered) {
    // Only cancels; the worker still removes the table entry and emits the exit event when the
    // client returns.
    cancel();
    return base::Error("shell open timed out");
  }
  if (!opening->opened) {
    cancel();
    if (!*opening->ended) return opening->ended->error();
    return base::Error("shell closed before it opened");
  }
  return ShellOpened{id, instance, opening->opened->SessionID, opening->opened->Curve,
                     opening->opened->Profile};
}

// Returns a copy, so callers use the handle without core.mu. WriteShell can block for a long time,
// and holding the lock there would stop the worker from removing its entry.
base::Result<shellHandle> Workspace::shell(const std::string& id) {
  std::lock_guard lock(core.mu);
  auto it = shells.find(id);
  if (it == shells.end()) return base::Error("shell is not active");
  return it->second;
}

base::Status Workspace::WriteShell(std::string id, std::string data) {
  auto bytes = base::Base64Decode(data);
  // The limit applies to the decoded bytes, so 32768 pass although their Base64 text is longer.
  if (!bytes || bytes->empty() || bytes->size() > kMaxShellInput) {
    return base::Error("invalid terminal input");
  }
  shellHandle h = TRY(shell(id));
  return h.input->Write(*bytes);
}

base::Status Workspace::ResizeShell(std::string id, uint32_t rows, uint32_t cols) {
  if (!validDimensions(rows, cols)) return base::Error("invalid terminal dimensions");
  shellHandle h = TRY(shell(id));
  // Never waits: a full queue gives up its oldest size.
  (void)h.resize->Send({rows, cols});
  return base::Ok();
}

base::Status Workspace::StopShell(std::string id) {
  shellHandle h = TRY(shell(id));
  // Cancelling ends the session, and closing the input wakes a reader waiting for keys. The entry
  // remains until the worker erases it, so a second stop may still succeed.
  h.cancel();
  h.input->CloseWrite();
  return base::Ok();
}

// Takes one of two routes. With a native Owner account the shell runs through the admin client
// like other device shells; without one, a local ssh client is started on a pseudo-terminal and
// connected through a tunnel made for this shell.
base::Result<ShellOpened> Workspace::StartEmbeddedOwnerShell(std::string instance, std::string alias,
                                                       uint32_t rows, uint32_t cols) {
  if (!RE2::FullMatch(instance, patterns().LowerHex32) || !validDimensions(rows, cols)) {
    return base::Error("invalid Owner terminal target or size");
  }
  const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
  if (!account.empty()) {
    std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
    return startShellContext(admincore::WithOwnerAccount(core.context(), account), std::move(instance),
                             std::move(c), rows, cols);
  }
  const std::string host_alias = TRY(core.ownerAccess(instance));
  // An empty alias accepts the one from Settings; any other value must match it exactly.
  if (!alias.empty() && alias != host_alias) {
    return base::Error("Owner terminal alias differs from Settings");
  }
  const TunnelOpened tunnel = TRY(startOwnerSSHTunnel(instance));
  // From here until the task is spawned, each failing path must call this, or the tunnel would
  // stay open without a shell. That is why the ID below is checked by hand instead of with TRY,
  // which would return straight away.
  auto stop_tunnel = [this, id = tunnel.ID] { base::IgnoreError(StopTunnel(id)); };
  auto endpoint = base::ParseIPPort(tunnel.Listen);
  if (!endpoint || endpoint->ip.String() != "127.0.0.1" || endpoint->port == 0) {
    stop_tunnel();
    return base::Error("invalid Owner SSH tunnel endpoint");
  }
  auto made_id = desktopID();
  if (!made_id) {
    stop_tunnel();
    return made_id.error();
  }
  const std::string id = std::move(*made_id);

  auto [sctx, cancel] = base::WithCancel(core.context());
  auto input = std::make_shared<shellInput>();
  auto resize = std::make_shared<terminal::SizeQueue>(kResizeRoom);
  shellHandle h{.instance = instance,
                .input = input,
                .resize = resize,
                .cancel = cancel,
                .closeInput = [input] { input->CloseWrite(); }};
  auto undo = [&] {
    cancel();
    input->CloseWrite();
    input->CloseRead();
    resize->Close();
  };
  // Decided under the lock but acted on after it, so undoing and stopping the tunnel happen
  // without core.mu held.
  bool refused = false;
  bool shut = false;
  {
    std::lock_guard lock(core.mu);
    shut = tablesClosed;
    refused = static_cast<int>(shells.size()) >= kMaxShells;
    for (const auto& [other_id, other] : shells) refused = refused || other.instance == instance;
    if (!refused && !shut) shells[id] = h;
  }
  if (refused || shut) {
    undo();
    stop_tunnel();
    if (shut) return base::Error(std::string(kWorkspaceClosed));
    return base::Error("a shell is already active for this device");
  }

  base::Command cmd{.Path = ownerSSHProgram,
                    .Args = {"-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
                             "HostKeyAlias=" + host_alias, "-o", "HostName=127.0.0.1", "-o",
                             "ProxyCommand=none", "-o", "ProxyJump=none", "-o",
                             "ControlPath=none", "-p", std::to_string(endpoint->port),
                             core.ownerSSHUser(instance) + "@127.0.0.1"}};
  auto started = base::Process::StartPty(
      sctx, std::move(cmd),
      base::WindowSize{static_cast<uint16_t>(rows), static_cast<uint16_t>(cols)});
  if (!started) {
    undo();
    {
      std::lock_guard lock(core.mu);
      shells.erase(id);
    }
    stop_tunnel();
    // The page saw nothing of this shell yet, but every shell that entered
    // the table ends with exactly one exit; the client left no status.
    core.emit(kEventShellExit, ShellEvent{.ID = id, .Instance = instance, .Code = -1});
    return started.error();
  }

  auto pty = std::make_shared<base::PtyProcess>(std::move(*started));
  core.spawn([this, id, instance, tunnel_id = tunnel.ID, pty, input, resize, cancel] {
    auto [done, raise_done] = base::WithCancel(base::Context::Background());
    // Carries keys from the page to the terminal. It ends when the input is closed or the terminal
    // no longer accepts writes.
    std::jthread input_task([pty, input] {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto n = input->Read(buf);
        if (!n || *n == 0) return;
        if (!writeAll(pty->Master.Get(), buf.data(), *n)) return;
      }
    });
    // Applies new sizes until the queue closes or done is raised.
    std::jthread resize_task([pty, resize, done] {
      while (auto size = resize->Receive(done)) {
        base::IgnoreError(pty->Resize(
            base::WindowSize{static_cast<uint16_t>(size->Rows), static_cast<uint16_t>(size->Cols)}));
      }
    });
    shellOutput output(core, id, instance);
    std::vector<uint8_t> buf(32768);
    for (;;) {
      const size_t n = readSome(pty->Master.Get(), buf);
      // The output is drained before the process is waited for, so the data events come before the
      // exit event.
      if (n == 0) break;
      base::IgnoreError(output.Write(base::ByteView(buf.data(), n)));
    }
    base::Status waited = pty->Proc.Wait();
    // The signals and closings must come before the joins below: a task still waiting for keys or
    // sizes would otherwise never end, and the join would hang.
    raise_done();
    cancel();
    input->CloseWrite();
    input->CloseRead();
    resize->Close();
    // Both tasks use the master: it closes only after they ended.
    input_task.join();
    resize_task.join();
    pty->Master = base::UniqueFd();
    {
      std::lock_guard lock(core.mu);
      shells.erase(id);
    }
    base::IgnoreError(StopTunnel(tunnel_id));
    ShellEvent ev{.ID = id, .Instance = instance};
    // The exit code is copied only when waiting reports a failure; a successful end leaves Code at
    // its default.
    if (!waited) ev.Code = pty->Proc.ExitCode();
    core.emit(kEventShellExit, ev);
  });
  // Returned as soon as ssh has started, without waiting for a login. A refused connection
  // therefore shows up later, as terminal output and an exit event.
  return ShellOpened{.ID = id, .Instance = instance, .Profile = "owner-ssh"};
}

}  // namespace quarrix::desktop
