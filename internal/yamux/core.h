// Internal state shared by a session, its streams and its two threads.
// One mutex guards everything here; critical sections copy bytes at most.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/conn.h"
#include "internal/yamux/config.h"
#include "internal/yamux/frame.h"

namespace quarrix::yamux::detail {

using Lock = std::unique_lock<std::mutex>;

// Lets a caller block until the writer has put its frame on the connection.
struct Waiter {
  std::condition_variable* cv = nullptr;
  bool started = false;
  bool done = false;
  std::optional<base::Error> err;
};

struct OutFrame {
  OutFrame() = default;
  explicit OutFrame(const RawHeader& h, base::ByteView p = {}) : header(h), payload(p) {}
  RawHeader header{};
  base::ByteView payload;  // owned by the waiting caller
  Waiter* waiter = nullptr;
};

struct StreamState {
  explicit StreamState(uint32_t stream_id) : id(stream_id) {}
  const uint32_t id;
  std::condition_variable cv;

  // Received, unread bytes; never more than the window we granted.
  std::deque<base::Bytes> chunks;
  size_t head_offset = 0;
  size_t buffered = 0;
  uint32_t recv_window = kInitialWindow;  // credit the peer still has
  uint64_t send_window = kInitialWindow;  // credit we still have
  uint32_t max_window = 0;  // this stream's bound on unread bytes; 0: the session's

  bool in_map = false;        // the session still routes frames to it
  bool syn_inflight = false;  // we opened it; no ACK yet
  bool fin_sent = false;
  bool fin_received = false;
  bool reset = false;
  bool user_closed = false;
  bool writing = false;  // a Write owns the send side
  // When the peer's last frame for this stream arrived: the close time-out
  // counts from it, so a peer still answering is not reset.
  base::MonoTime last_peer_frame{};
  std::optional<base::MonoTime> read_deadline;
  std::optional<base::MonoTime> write_deadline;
};

struct Timer {
  enum class Kind { kKeepAlive, kOpen, kClose } kind;
  std::weak_ptr<StreamState> stream;
  uint32_t ping_id = 0;
};

struct PingWait {
  bool acked = false;
};

class Core {
 public:
  Core(std::shared_ptr<base::Conn> conn, const Config& cfg, bool client);

  void ReaderLoop();
  void WriterLoop();

  // Everything below expects mu held through `lk`.

  // Ends the session once: wakes every waiter and both threads. A go-away
  // code is sent as the last frame; `force` abandons even that (Close).
  void Shutdown(Lock& lk, const base::Error& reason, std::optional<uint32_t> goaway = {},
                bool force = false);
  // What calls return once the session has ended.
  base::Error SessionError() const;
  // Queues a control frame ahead of data, waiting for room in the bounded
  // queue; a writer stuck past the write time-out ends the session.
  base::Status QueueControl(Lock& lk, OutFrame f);
  // Queues a frame and waits until it is on the connection. A data frame
  // still queued when *deadline passes is withdrawn (ErrDeadlineExceeded).
  // When nothing is queued or being written, the calling thread writes the
  // frame itself. Never call from the reader thread, which must not block
  // on the connection's write side.
  base::Status SendAndWait(Lock& lk, OutFrame f, bool control, std::condition_variable& cv,
                           const std::optional<base::MonoTime>* deadline = nullptr);
  void RemoveStream(StreamState& st);
  void AddTimer(base::MonoTime at, Timer t);
  // Writes a control frame from the calling thread when the connection is
  // idle, else queues it; does not wait. Not for the reader thread.
  base::Status SendControl(Lock& lk, OutFrame f);
  // Sends a window update when the reader freed enough room, or always
  // with flags (the SYN or ACK of a new stream, waiting until it is out).
  base::Status SendWindowUpdate(Lock& lk, StreamState& st, uint16_t flags, bool wait);

  const Config cfg;
  const bool client;
  const base::Addr local_addr;
  const base::Addr remote_addr;

  std::mutex mu;
  std::condition_variable session_cv;  // accept, open slots, pings, go-away
  std::condition_variable writer_cv;
  std::condition_variable space_cv;  // room in the control queue

  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  uint32_t next_stream_id;
  size_t syns_inflight = 0;
  bool local_goaway = false;
  bool remote_goaway = false;

  uint32_t next_ping_id = 0;
  std::map<uint32_t, PingWait*> pings;

  std::optional<base::Error> shutdown_err;

  // Payload buffers that readers have emptied, for the reader thread to
  // fill again: bulk traffic then neither allocates nor zeroes per frame.
  std::vector<base::Bytes> spare_chunks;
  void Recycle(base::Bytes chunk);

 private:
  struct ReadFailure {
    base::Error err;
    std::optional<uint32_t> goaway;
  };
  using ReadStatus = std::expected<void, ReadFailure>;
  static ReadFailure ProtocolFailure(const base::Error& err);

  ReadStatus HandleFrame(const Header& h);
  ReadStatus HandleStreamFrame(const Header& h);
  ReadStatus HandlePing(const Header& h);
  ReadStatus HandleGoAway(const Header& h);
  ReadStatus IncomingStream(Lock& lk, uint32_t id);
  ReadStatus ProcessFlags(Lock& lk, StreamState& st, uint16_t flags);
  ReadStatus Discard(uint32_t n);

  void RunTimers(Lock& lk);
  std::optional<base::MonoTime> NextTimer() const;
  base::Status WriteFrame(Lock& lk, const OutFrame& f);
  bool WriterIdle() const { return control_.empty() && data_.empty() && !conn_writing_; }
  // A frame written outside the writer thread; a failure ends the session.
  base::Status WriteInline(Lock& lk, const OutFrame& f);
  void ThreadDone();
  void PokeConn(bool read, bool write);

  std::shared_ptr<base::Conn> conn_;  // shared only for a pooled parent
  std::deque<OutFrame> control_;
  std::deque<OutFrame> data_;
  std::optional<RawHeader> final_frame_;
  bool force_stop_ = false;
  bool conn_closed_ = false;
  bool conn_writing_ = false;  // some thread is writing a frame
  int live_threads_ = 2;
  std::multimap<base::MonoTime, Timer> timers_;
  base::MonoTime next_keepalive_;
  bool keepalive_outstanding_ = false;
  uint32_t keepalive_ping_id_ = 0;
  base::Bytes write_scratch_;

 public:
  // Closes the connection unless the threads did; call after joining them.
  base::Status CloseConn();
};

}  // namespace quarrix::yamux::detail
