// The console's half of a "shell" stream: an interactive shell (keyboard
// in, terminal out, window sizes forwarded) or a single command with its
// exit handshake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/sys/sys.h"
#include "internal/session/info.h"

namespace quarrix::terminal {

struct Size {
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  bool operator==(const Size&) const = default;
};

struct ExitStatus {
  int32_t Code = 0;
  int32_t Signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

// Size changes the caller sends and a session forwards. Send never blocks.
class SizeQueue {
 public:
  SizeQueue() = default;
  // Holds at most capacity pending sizes: a Send to a full queue drops the
  // oldest, so the newest size always gets through.
  explicit SizeQueue(size_t capacity) : capacity_(capacity) {}
  // False once closed.
  bool Send(Size s);
  void Close();
  // The next size; nothing once the queue is closed and drained, or ctx ended.
  std::optional<Size> Receive(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Size> pending_;
  size_t capacity_ = 0;  // 0: unbounded
  bool closed_ = false;
};

// An input whose blocked Read the session ends when it returns; the input
// then stays ended.
class InterruptibleInput : public base::Reader {
 public:
  virtual void Interrupt() = 0;
};

// A descriptor (standard input, a terminal) as session input.
class FileInput final : public InterruptibleInput {
 public:
  explicit FileInput(int fd);
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  base::Result<size_t> Read(base::MutableByteView buf) override;
  void Interrupt() override;

 private:
  const int fd_;
  base::sys::WakeFds wake_;
  std::mutex mu_;
  bool interrupted_ = false;
};

// A descriptor as session output; the descriptor stays the caller's.
class FileOutput final : public base::Writer {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  base::Result<size_t> Write(base::ByteView buf) override;

 private:
  const int fd_;
};

struct ClientOptions {
  // Not owned. Empty: the process's standard input, output and error. An
  // InterruptibleInput's read ends with the session. Any other Input is not
  // waited for: RunClient returns when the session ends, and a Read still in
  // progress then keeps using Input (and nothing else of the session) until
  // it returns, so Input must outlive that read.
  base::Reader* Input = nullptr;
  base::Writer* Output = nullptr;
  base::Writer* ErrorOutput = nullptr;
  // The local terminal for raw mode and the one whose size is sent;
  // -1: the process's standard input and output.
  int Stdin = -1;
  int Stdout = -1;
  std::string Term;  // empty: $TERM, else "xterm-256color"
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  std::shared_ptr<SizeQueue> Resize;
  std::vector<std::string> Command;  // not empty: run this command
  std::function<void()> OnOpen;      // once the device accepted the open
};

// The end of an interactive session by SIGINT, with the terminal restored.
extern const base::Error ErrInterrupted;

// Runs one session over conn, a stream of type "shell" whose Info is given.
// The exit status is zero whenever an error is returned. The caller closes
// conn.
base::Result<ExitStatus> RunClient(const base::Context& ctx, base::Conn& conn,
                                   const session::Info& info, ClientOptions opts);

}  // namespace quarrix::terminal
