#include "internal/terminal/client.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/protocol/frame.h"
#include "internal/terminal/local.h"
#include "internal/terminal/protocol.h"

namespace quarrix::terminal {

constinit const base::Error ErrInterrupted{base::Sentinel{}, "interrupted"};

bool SizeQueue::Send(Size s) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (capacity_ != 0 && pending_.size() >= capacity_) pending_.pop_front();
  pending_.push_back(s);
  cv_.notify_all();
  return true;
}

void SizeQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Size> SizeQueue::Receive(const base::Context& ctx) {
  bool ended = false;
  auto wake = ctx.AfterFunc([this, &ended] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended || closed_ || !pending_.empty(); });
  if (ended || pending_.empty()) return std::nullopt;
  const Size s = pending_.front();
  pending_.pop_front();
  return s;
}

namespace {

// Every frame to the device goes through one mutex, so the open, input,
// end of input, sizes and the exit acknowledgement never interleave. Once
// the session has ended the stream is let go: an input worker still reading
// sends nothing more and never touches it.
class lockedWriter {
 public:
  explicit lockedWriter(base::Conn& conn) : conn_(&conn) {}
  template <class T>
  base::Status Send(const T& record) {
    std::lock_guard lk(mu_);
    if (conn_ == nullptr) return base::ErrClosed;
    return protocol::Write(*conn_, record);
  }
  // Waits for a send in progress (the stream's expired deadlines end it).
  void Release() {
    std::lock_guard lk(mu_);
    conn_ = nullptr;
  }

 private:
  base::Conn* conn_;
  std::mutex mu_;
};

Message Typed(std::string_view type) {
  Message m;
  m.Version = kMessageVersion;
  m.Type = std::string(type);
  return m;
}

// Worker reports; at most three workers report, once each.
class Reports {
 public:
  void Put(const base::Status& st) {
    std::lock_guard lk(mu_);
    if (queue_.size() < 4) queue_.push_back(st ? std::nullopt : std::optional(st.error()));
  }
  // Takes the first report; its error, if it is one.
  std::optional<base::Error> TakeError() {
    std::lock_guard lk(mu_);
    if (taken_ >= queue_.size()) return std::nullopt;
    return queue_[taken_++];
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<base::Error>> queue_;  // nothing: a report of success
  size_t taken_ = 0;
};

// Whether the input worker is inside a read of the caller's reader. Once
// the session has ended the worker starts no read, and one in progress is
// the only thing of the caller's it still holds.
class inputGate {
 public:
  // False once the session has ended.
  bool Enter() {
    std::lock_guard lk(mu_);
    reading_ = !ended_;
    return reading_;
  }
  // False when the session ended during the read.
  bool Leave() {
    std::lock_guard lk(mu_);
    reading_ = false;
    return !ended_;
  }
  // Ends the session's use of the reader; true when a read is in progress.
  bool End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    return reading_;
  }

 private:
  std::mutex mu_;
  bool reading_ = false;
  bool ended_ = false;
};

void sendInput(const base::Context& ctx, base::Reader& input, inputGate& gate, lockedWriter& out,
               Reports& reports) {
  base::Bytes buf(kMaxInputChunk);
  for (;;) {
    if (auto err = ctx.Err()) return reports.Put(*err);
    if (!gate.Enter()) return;
    auto n = input.Read(buf);
    if (!gate.Leave()) return;
    if (n && *n > 0) {
      Message m = Typed(kTypeInput);
      m.Data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      if (auto st = out.Send(m); !st) return reports.Put(st);
      continue;
    }
    if (n) continue;
    if (base::Is(n.error(), base::ErrEOF)) return reports.Put(out.Send(Typed(kTypeEOF)));
    if (auto err = ctx.Err()) return reports.Put(*err);
    return reports.Put(n.error());
  }
}

base::Status SendSize(lockedWriter& out, uint32_t rows, uint32_t cols) {
  Message m = Typed(kTypeResize);
  m.Rows = rows;
  m.Cols = cols;
  return out.Send(m);
}

void sendResizes(const base::Context& ctx, resizeNotifications& changes, int fd,
                 lockedWriter& out, Reports& reports) {
  while (changes.Wait(ctx)) {
    auto size = terminalSize(fd);
    if (!size || size->Rows < 1 || size->Cols < 1) continue;
    if (auto st = SendSize(out, size->Rows, size->Cols); !st) return reports.Put(st);
  }
}

void sendResizeEvents(const base::Context& ctx, SizeQueue& queue, lockedWriter& out,
                      Reports& reports) {
  while (auto size = queue.Receive(ctx)) {
    if (!validateSize(size->Rows, size->Cols)) continue;
    if (auto st = SendSize(out, size->Rows, size->Cols); !st) return reports.Put(st);
  }
}

}  // namespace

base::Result<ExitStatus> RunClient(const base::Context& ctx, base::Conn& conn,
                                   const session::Info& info, ClientOptions opts) {
  if (info.StreamType != kStreamType) return base::Error("secure session is not a shell stream");

  FileInput process_input(0);
  FileOutput process_output(1), process_errors(2);
  base::Reader& input = opts.Input != nullptr ? *opts.Input : process_input;
  base::Writer& output = opts.Output != nullptr ? *opts.Output : process_output;
  base::Writer& errors = opts.ErrorOutput != nullptr ? *opts.ErrorOutput : process_errors;
  const int term_in = opts.Stdin >= 0 ? opts.Stdin : 0;
  const int term_out = opts.Stdout >= 0 ? opts.Stdout : 1;
  std::string term = opts.Term;
  if (term.empty()) {
    const char* env = std::getenv("TERM");
    term = env != nullptr && *env != '\0' ? env : std::string(kDefaultTerm);
  }
  uint32_t rows = opts.Rows, cols = opts.Cols;
  if (rows == 0 || cols == 0) {
    rows = kDefaultRows;
    cols = kDefaultCols;
  }
  const bool exec = !opts.Command.empty();
  const bool interactive = !exec && isTerminal(term_in) && isTerminal(term_out);
  if (interactive) {
    if (auto size = terminalSize(term_out); size && size->Rows > 0 && size->Cols > 0) {
      rows = size->Rows;
      cols = size->Cols;
    }
  }

  OpenRequest req;
  req.RequestID = TRY(base::RandomHex(16));
  req.Version = exec ? kExecVersion : kShellVersion;
  if (exec) {
    req.Mode = std::string(kModeExec);
    req.Command = opts.Command;
  }
  req.Term = std::move(term);
  req.Rows = rows;
  req.Cols = cols;
  TRY(validateOpenRequest(req));

  auto [child, cancel] = base::WithCancel(ctx);
  // Shared with the input worker, which may outlive the call.
  auto out_shared = std::make_shared<lockedWriter>(conn);
  auto reports_shared = std::make_shared<Reports>();
  auto gate = std::make_shared<inputGate>();
  lockedWriter& out = *out_shared;
  Reports& reports = *reports_shared;
  std::optional<rawTerminal> raw;
  std::vector<std::jthread> workers;
  // An InterruptibleInput's read is ended with the session, so its worker is
  // joined. Any other reader may block for as long as it likes: the session
  // does not wait for it, and its worker ends on its own once that read
  // returns.
  std::thread input_worker;
  auto* stoppable = dynamic_cast<InterruptibleInput*>(&input);
  std::function<void()> stop_interrupts;
  // Subscribed before the session runs, so no change is missed.
  std::optional<resizeNotifications> window_changes;
  // Destroyed after the teardown below, so they still fire when it cancels.
  base::Context::AfterFuncHandle closer, input_stop;
  // Everything below ends here, on every return: the terminal first.
  struct Teardown {
    base::CancelFunc& cancel;
    std::optional<rawTerminal>& raw;
    std::vector<std::jthread>& workers;
    std::thread& input_worker;
    inputGate& gate;
    bool interruptible;
    lockedWriter& out;
    std::function<void()>& stop_interrupts;
    ~Teardown() {
      if (stop_interrupts) stop_interrupts();
      cancel();
      if (raw) raw->Restore();
      for (auto& w : workers) {
        if (w.joinable()) w.join();
      }
      // A worker outside a read ends at once; one blocked in a reader that
      // cannot be interrupted is left to end when its read returns.
      const bool reading = gate.End();
      if (input_worker.joinable()) {
        if (!reading || interruptible) {
          input_worker.join();
        } else {
          input_worker.detach();
        }
      }
      out.Release();
    }
  } teardown{cancel, raw, workers, input_worker, *gate, stoppable != nullptr, out, stop_interrupts};

  TRY(conn.SetReadDeadline(base::MonoClock::now() + kOpenTimeout));
  // Expired deadlines fail whatever is pending on the stream, the open
  // exchange included, so the end of ctx is not held up by it.
  closer = child.AfterFunc([&conn] {
    const base::MonoTime now = base::MonoClock::now();
    base::IgnoreError(conn.SetReadDeadline(now));
    base::IgnoreError(conn.SetWriteDeadline(now));
  });
  if (auto st = out.Send(req); !st) return base::Errorf("send shell open request: %w", st.error());
  OpenResponse resp;
  if (auto st = protocol::Read(conn, resp); !st) {
    return base::Errorf("read shell open response: %w", st.error());
  }
  TRY(conn.SetReadDeadline(std::nullopt));
  if (auto err = child.Err()) return *err;
  if (resp.Version != req.Version || resp.RequestID != req.RequestID ||
      resp.SessionID != info.SessionID) {
    return base::Error("shell open response does not match the authenticated session");
  }
  if (!resp.Accepted) return base::Errorf("shell request denied: %s", resp.ReasonCode);
  if (opts.OnOpen) opts.OnOpen();

  if (interactive) {
    auto r = rawTerminal::Enter(term_in);
    if (!r) return base::Errorf("enter raw terminal mode: %w", r.error());
    raw.emplace(std::move(*r));
  }

  if (stoppable != nullptr) {
    input_stop = child.AfterFunc([stoppable] { stoppable->Interrupt(); });
  }
  if (interactive) {
    // With signal characters off, only a SIGINT from elsewhere lands here;
    // it ends the session instead of leaving the terminal raw.
    stop_interrupts = notifySignal(SIGINT, [c = cancel] { c(ErrInterrupted); });
  }

  input_worker = std::thread([child = child, &input, gate, out_shared, reports_shared] {
    sendInput(child, input, *gate, *out_shared, *reports_shared);
  });
  if (interactive) {
    window_changes.emplace();
    workers.emplace_back([&] { sendResizes(child, *window_changes, term_out, out, reports); });
  }
  if (opts.Resize) {
    workers.emplace_back([&, queue = opts.Resize] { sendResizeEvents(child, *queue, out, reports); });
  }

  std::optional<ExitStatus> exited;
  for (;;) {
    Message msg;
    if (auto st = protocol::Read(conn, msg); !st) {
      if (auto cause = child.Cause(); cause && base::Is(*cause, ErrInterrupted)) {
        return ErrInterrupted;
      }
      if (auto report = reports.TakeError()) return *report;
      return base::Errorf("read shell stream: %w", st.error());
    }
    TRY(validateServerMessage(msg));
    if (msg.Type == kTypeOutput || msg.Type == kTypeStderr) {
      const bool is_out = msg.Type == kTypeOutput;
      if (exited) {
        return base::Error(is_out ? "received stdout after exec exit"
                                  : "received stderr after exec exit");
      }
      TRY(base::WriteAll(is_out ? output : errors, msg.Data));
    } else if (msg.Type == kTypeExit) {
      const ExitStatus status{msg.ExitCode, msg.Signal};
      if (!exec) return status;
      if (exited) return base::Error("received duplicate exec exit");
      if (auto st = out.Send(Typed(kTypeExitAck)); !st) {
        return base::Errorf("acknowledge exec exit: %w", st.error());
      }
      exited = status;
    } else {  // exit-confirmed
      if (!exec || !exited) return base::Error("unexpected exec exit confirmation");
      return *exited;
    }
  }
}

}  // namespace quarrix::terminal
