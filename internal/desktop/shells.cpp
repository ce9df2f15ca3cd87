/*
 * Runs interactive device shells, with one worker per shell. Opening reserves a table entry,
 * starts the worker and waits for the session description, an early end or a timeout. Afterwards
 * keyboard input passes through a blocking pipe, output leaves as events, and the worker removes
 * its own entry when the shell ends. The App's mutex guards the table and is released before
 * blocking calls.
 */
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/desktop/app.h"

namespace quarrix::desktop {

constinit const base::Error ErrClosedPipe{base::Sentinel{}, "io: read/write on closed pipe"};

// Keyboard input of one shell: a write returns once the terminal client has
// read all of it, or once either end is closed. Whole writes follow one
// another.
class shellInput final : public terminal::InterruptibleInput {
 public:
  base::Status Write(base::ByteView data) {
    // writeMu_ is held for the whole call, while mu_ is released during the wait so that Read can
    // run. Without the first, a second writer could replace pending_ before it was read.
    std::lock_guard whole(writeMu_);
    std::unique_lock lock(mu_);
    if (writeClosed_ || readClosed_) return ErrClosedPipe;
    // This is a view of the caller's bytes, not a copy, so they must stay valid until Write
    // returns. Empty data returns at once.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || writeClosed_ || readClosed_; });
    // Clearing the view matters because the caller's buffer may be gone after the return. If
    // everything was read before the close, the write still succeeds.
    if (!pending_.empty()) {
      pending_ = {};
      return ErrClosedPipe;
    }
    return base::Ok();
  }

  // Hands over at most buf.size() bytes: 10 pending bytes and a buffer of 4 give 4, 4 and 2, and
  // the last read wakes the writer. A close takes precedence over pending bytes, which are then
  // not delivered.
  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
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
  // Wakes a Read that is waiting for keys; it and later reads return ErrClosedPipe.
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

bool validDimensions(uint32_t rows, uint32_t cols) {
  return rows >= 1 && rows <= kMaxTerminalSide && cols >= 1 && cols <= kMaxTerminalSide;
}

// Terminal output: each write of the terminal client is one event.
class shellOutput final : public base::Writer {
 public:
  shellOutput(App& app, std::string id, std::string instance)
      : app_(app), id_(std::move(id)), instance_(std::move(instance)) {}
  base::Result<size_t> Write(base::ByteView buf) override {
    ShellEvent ev;
    ev.ID = id_;
    ev.Instance = instance_;
    // Base64 carries the raw bytes unchanged, even where a write ends inside a multi-byte
    // character.
    ev.Data = base::Base64Encode(buf);
    app_.emit(kEventShellData, ev);
    return buf.size();
  }

 private:
  App& app_;
  const std::string id_;
  const std::string instance_;
};

// What the opening waits for: the session description or the worker's end.
// Each is set once and never waited on by the worker.
struct shellOpening {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<session::Info> opened;
  std::optional<base::Status> ended;
};

}  // namespace

base::Result<ShellOpened> App::StartShell(uint32_t rows, uint32_t cols) {
  // The empty instance stands for the current client and is treated specially by the limits in
  // startShellContext.
  return startShellContext(ctx, "", currentClient(), rows, cols);
}

base::Result<ShellOpened> App::StartShellForDevice(std::string instance, uint32_t rows,
                                                   uint32_t cols) {
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  return startShellContext(ctx, std::move(instance), std::move(c), rows, cols);
}

base::Result<ShellOpened> App::startShellContext(const base::Context& parent, std::string instance,
                                                 std::shared_ptr<const admincore::Client> c,
                                                 uint32_t rows, uint32_t cols) {
  if (!validDimensions(rows, cols)) return base::Error("invalid terminal dimensions");
  std::string id = TRY(desktopID());
  auto [sctx, cancel] = base::WithCancel(parent);
  auto input = std::make_shared<shellInput>();
  auto resize = std::make_shared<terminal::SizeQueue>(kResizeRoom);
  shellHandle h{.instance = instance,
                .input = input,
                .resize = resize,
                .cancel = cancel,
                .closeInput = [input] { input->CloseWrite(); }};
  {
    std::lock_guard lock(mu);
    // At most 8 shells run at once, with one per instance. A shell without an instance needs an
    // empty table, though one for a named device may start beside it. Testing and inserting under
    // one lock keeps two simultaneous starts from both passing.
    bool refused = static_cast<int>(shells.size()) >= kMaxShells ||
                   (instance.empty() && !shells.empty());
    for (const auto& [other_id, other] : shells) refused = refused || other.instance == instance;
    if (!refused) shells[id] = h;
    if (refused) {
      cancel();
      input->CloseWrite();
      input->CloseRead();
      return base::Error("a shell is already active for this device or the desktop limit was reached");
    }
  }

  // Shared ownership lets the worker report its end even after this function has timed out and
  // returned.
  auto opening = std::make_shared<shellOpening>();
  spawn([this, id, instance, c, sctx, rows, cols, input, resize, opening] {
    shellOutput output(*this, id, instance);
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
      std::lock_guard lock(mu);
      // The entry goes before the exit event is sent, so whoever reacts to that event can start a
      // new shell for the device.
      shells.erase(id);
    }
    // Releases a WriteShell call that is still waiting for its bytes to be read.
    input->CloseRead();
    input->CloseWrite();
    resize->Close();
    ShellEvent ev;
    ev.ID = id;
    ev.Instance = instance;
    ev.Code = outcome.Exit.Code;
    ev.Signal = outcome.Exit.Signal;
    // Cancellation is how StopShell ends a shell, so it is not reported as an error in the event.
    if (!outcome.Err && !base::Is(outcome.Err.error(), base::ErrCanceled)) {
      ev.Error = outcome.Err.error().Message();
    }
    emit(kEventShellExit, ev);
    std::lock_guard lock(opening->mu);
    // Set after the exit event was emitted, so a failed opening that returns through this value
    // has already had its event.
    opening->ended = outcome.Err;
    opening->cv.notify_all();
  });

  std::unique_lock lock(opening->mu);
  bool answered = opening->cv.wait_for(lock, shellOpenTimeout, [&] {
    return opening->opened.has_value() || opening->ended.has_value();
  });
  if (!answered) {
    // The entry stays in the table until the worker returns from Shell, so the device may still
    // count as busy for a moment after this error.
    cancel();
    return base::Error("shell open timed out");
  }
  // A shell that opened and ended before this thread woke still counts as opened; its end is known
  // from the exit event.
  if (!opening->opened) {
    cancel();
    if (!*opening->ended) return opening->ended->error();
    return base::Error("shell closed before it opened");
  }
  return ShellOpened{id, instance, opening->opened->SessionID, opening->opened->Curve,
                     opening->opened->Profile};
}

// Returns a copy, so callers use the handle without holding mu. Its shared pointers keep the input
// and the queue alive after the worker has erased the entry.
base::Result<shellHandle> App::shell(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = shells.find(id);
  if (it == shells.end()) return base::Error("shell is not active");
  return it->second;
}

base::Status App::WriteShell(std::string id, std::string data) {
  auto bytes = base::Base64Decode(data);
  // The limit of 32768 applies to the decoded bytes, not to the longer Base64 text.
  if (!bytes || bytes->empty() || bytes->size() > kMaxShellInput) {
    return base::Error("invalid terminal input");
  }
  shellHandle h = TRY(shell(id));
  // Blocks until the terminal client has read everything or the input closes; the decoded bytes
  // and the handle live in this frame until then.
  return h.input->Write(*bytes);
}

base::Status App::ResizeShell(std::string id, uint32_t rows, uint32_t cols) {
  if (!validDimensions(rows, cols)) return base::Error("invalid terminal dimensions");
  shellHandle h = TRY(shell(id));
  // Never waits: a full queue gives up its oldest size.
  (void)h.resize->Send({rows, cols});
  return base::Ok();
}

// Asks the shell to end and returns without waiting. The worker removes the entry and sends the
// exit event, so a second call before that also succeeds.
base::Status App::StopShell(std::string id) {
  shellHandle h = TRY(shell(id));
  h.cancel();
  h.input->CloseWrite();
  return base::Ok();
}

}  // namespace quarrix::desktop
