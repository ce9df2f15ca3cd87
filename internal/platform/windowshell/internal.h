// Parts of the shell that need no window: the workers of bound calls, the
// ordered event queue, the page's bridge script and the address checks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::platform::windowshell {

// Workers for bound calls. A call that blocks (a prompt, a dialog, output
// waiting for the page) holds only its own worker: while every worker is
// busy a new one starts, so quick calls are not starved. The limit is far
// above what a page has outstanding (every call waiting on a prompt).
class WorkerPool {
 public:
  // Past max_workers jobs wait, at most max_waiting of them.
  explicit WorkerPool(size_t max_workers = 4096, size_t max_waiting = 4096);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, and job dropped unrun, once the pool stops or when max_waiting
  // jobs already wait for a worker.
  bool Submit(std::function<void()> job);
  // Drops the jobs not yet started and joins the workers.
  void Stop();
  size_t Workers() const;

 private:
  void Work();

  const size_t max_, max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Events on their way to the page, in emit order. The GTK side takes them in
// batches and hands each batch back when the page has run it; only the
// paced stream ("shell:data") waits while too many bytes are outstanding.
class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  static constexpr std::string_view kPacedEvent = "shell:data";

  // Up to in_flight batches may be with the consumer at once, so it never
  // waits a round trip for the next one; their bytes count against the room.
  EventQueue(size_t room_bytes, size_t batch_bytes, size_t batch_events, size_t in_flight = 1);

  // Queues the event; true when the consumer should be woken (room for a
  // batch in flight and no wake pending). ErrClosed after Close.
  base::Result<bool> Push(std::string_view name, std::string payload);
  // The next batch, or empty when nothing is queued or the batches in flight
  // are as many as allowed.
  std::vector<Event> Take();
  // The oldest batch in flight has been consumed (or lost); true when more
  // waits.
  bool Done();
  // Ends the queue: waiters and later pushes fail with ErrClosed.
  void Close();
  size_t Outstanding() const;

 private:
  const size_t room_, batch_bytes_, batch_events_, max_in_flight_;
  mutable std::mutex mu_;
  std::condition_variable room_cv_;
  std::deque<Event> queue_;
  size_t outstanding_ = 0;  // queued plus in flight
  std::deque<size_t> in_flight_;  // the bytes of each batch in flight, oldest first
  bool woken_ = false;
  bool closed_ = false;
};

// Whether text is exactly one JSON value, nested at most as deep as the
// parser allows. Checked without building the value, since this check runs
// for every event.
bool IsJSONValue(std::string_view text);

// The body of the function delivering a batch to the page: each payload as a
// string the page parses, so a payload is data whatever its members are
// called. It returns what the page returns: a promise while the page is
// still working through the batch.
std::string DeliveryScript(const std::vector<EventQueue::Event>& batch);

// The document-start script defining window.go, window.runtime and the
// delivery hook for the bound objects.
std::string BridgeScript(const std::vector<BoundObject>& objects);

// The page's own origin; only it reaches the bridge or is navigated to.
inline constexpr std::string_view kScheme = "quarrix";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kStartURL = "quarrix://app/";
bool IsAppURL(std::string_view url);
// Only http and https addresses with a host leave for the browser.
bool IsBrowserURL(std::string_view url);

// The content policy every page response carries.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "worker-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// Bound-call messages larger than this are refused unread.
inline constexpr size_t kMaxCallBytes = 64u << 20;

// The reply texts the bridge script unpacks.
std::string ResultReply(std::string_view result_json);
std::string ErrorReply(std::string_view message);

}  // namespace quarrix::platform::windowshell
