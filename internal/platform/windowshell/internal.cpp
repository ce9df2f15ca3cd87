/*
 * Carries traffic between the page and native code without needing a window. Jobs run on
 * WorkerPool, and call results return as the reply texts that the bridge script unpacks. Events
 * travel the other way: EventQueue groups them, and DeliveryScript turns a batch into one call of
 * the page's hook. A true from Push or Done asks the consumer to call Take, and each non-empty
 * batch taken needs one Done later, or its bytes keep counting against the room.
 */
#include "internal/platform/windowshell/internal.h"

#include <glib.h>
#include <strings.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/json_tokenizer.h"

namespace quarrix::platform::windowshell {

constinit const base::Error ErrClosed{base::Sentinel{}, "window shell closed"};

WorkerPool::WorkerPool(size_t max_workers, size_t max_waiting)
    : max_(std::max<size_t>(max_workers, 1)), max_waiting_(max_waiting) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // idle_ still counts workers that were notified but have not woken, so idle workers are compared
  // with queued jobs: two idle and two queued means a third job needs a new thread.
  const bool start = idle_ <= jobs_.size() && threads_.size() < max_;
  // The difference is the number of jobs no idle worker will pick up; the comparison before it
  // keeps the unsigned subtraction from wrapping. With both of two workers busy and max_waiting 3,
  // the fourth queued job is refused.
  if (!start && idle_ <= jobs_.size() && jobs_.size() - idle_ >= max_waiting_) return false;
  jobs_.push_back(std::move(job));
  if (start) {
    threads_.emplace_back([this] { Work(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    idle_--;
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Runs without mu_, so a job may call Submit. It must not throw: nothing here catches, and an
    // exception leaving the thread ends the process.
    job();
    job = nullptr;  // whatever the job holds goes before the next wait
    lock.lock();
  }
}

// Waits for jobs already running, so it must not be called from one: the worker would join itself.
void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    // The threads are moved out so that joining happens without mu_, which workers need in order
    // to see stopping_. A second Stop finds none left.
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

EventQueue::EventQueue(size_t room_bytes, size_t batch_bytes, size_t batch_events,
                       size_t in_flight)
    : room_(room_bytes),
      batch_bytes_(batch_bytes),
      batch_events_(std::max<size_t>(batch_events, 1)),
      max_in_flight_(std::max<size_t>(in_flight, 1)) {}

// A paced push can block until Done or Close, so it must not run on the thread that calls Done.
base::Result<bool> EventQueue::Push(std::string_view name, std::string payload) {
  std::unique_lock lock(mu_);
  if (name == kPacedEvent) {
    // The room is a threshold, not a hard cap: the new event's size is not counted. With room 16
    // and nothing outstanding, a 32-byte payload still enters, and the next paced push waits.
    room_cv_.wait(lock, [&] { return closed_ || outstanding_ <= room_; });
  }
  if (closed_) return ErrClosed;
  outstanding_ += name.size() + payload.size();
  queue_.push_back(Event{std::string(name), std::move(payload)});
  // With the batches in flight at their limit no wake is needed, as the next Done asks for one.
  if (in_flight_.size() >= max_in_flight_ || woken_) return false;
  woken_ = true;
  return true;
}

std::vector<EventQueue::Event> EventQueue::Take() {
  std::lock_guard lock(mu_);
  // Cleared even if nothing is returned; otherwise later pushes would believe a wake was still on
  // its way.
  woken_ = false;
  std::vector<Event> batch;
  if (in_flight_.size() >= max_in_flight_ || queue_.empty()) return batch;
  size_t bytes = 0;
  // The first event is taken whatever its size, so one larger than batch_bytes_ cannot block the
  // queue. With a limit of 5 and events of 2 bytes, two fit (4) and a third would make 6.
  while (!queue_.empty() && batch.size() < batch_events_ &&
         (batch.empty() ||
          bytes + queue_.front().name.size() + queue_.front().payload.size() <= batch_bytes_)) {
    bytes += queue_.front().name.size() + queue_.front().payload.size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // The bytes stay in outstanding_ until Done; only their sum is kept, since the events now belong
  // to the caller.
  in_flight_.push_back(bytes);
  return batch;
}

bool EventQueue::Done() {
  std::lock_guard lock(mu_);
  // A Done without a batch in flight changes nothing, so outstanding_ cannot wrap below zero.
  if (in_flight_.empty()) return false;
  outstanding_ -= in_flight_.front();
  in_flight_.pop_front();
  room_cv_.notify_all();
  if (queue_.empty() || woken_) return false;
  woken_ = true;
  return true;
}

// Batches already taken stay in in_flight_, so a late Done still finds its entry.
void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  room_cv_.notify_all();
}

size_t EventQueue::Outstanding() const {
  std::lock_guard lock(mu_);
  return outstanding_;
}

bool IsJSONValue(std::string_view text) {
  base::JsonTokenizer tok(text);
  if (!tok.Next()) return false;
  // A scalar leaves the depth at 0 and skips the loop; an object or array is read to its closing
  // bracket. ExpectEnd then refuses leftovers, as in "{} {}".
  while (tok.Depth() > 0) {
    if (tok.Depth() > base::kJSONMaxDepth || !tok.Next()) return false;
  }
  return tok.ExpectEnd().has_value();
}

std::string DeliveryScript(const std::vector<EventQueue::Event>& batch) {
  // An estimate with some slack for escapes and punctuation; guessing low costs a reallocation,
  // not correctness.
  size_t size = 64;
  for (const auto& e : batch) size += e.name.size() + e.payload.size() + e.payload.size() / 8 + 8;
  std::string s;
  s.reserve(size);
  s += "return window.__quarrixEvents([";
  bool first = true;
  for (const auto& e : batch) {
    if (!first) s += ',';
    first = false;
    s += '[';
    base::AppendJSONString(s, e.name);
    s += ',';
    // As data: the page parses it, so no payload is ever script.
    base::AppendJSONString(s, e.payload);
    s += ']';
  }
  s += "]);";
  return s;
}

std::string BridgeScript(const std::vector<BoundObject>& objects) {
  // Builds an object literal such as {"A":["x","y"]}, which is spliced into the Object.entries
  // call below.
  std::string bound = "{";
  for (size_t i = 0; i < objects.size(); i++) {
    if (i > 0) bound += ',';
    base::AppendJSONString(bound, objects[i].name);
    bound += ":[";
    for (size_t j = 0; j < objects[i].methods.size(); j++) {
      if (j > 0) bound += ',';
      base::AppendJSONString(bound, objects[i].methods[j].name);
    }
    bound += ']';
  }
  bound += '}';
  // Properties defined this way are neither writable nor configurable, so later page code cannot
  // replace them. EventsOn wraps each callback in a new function, so registering one twice gives
  // two entries, each removed by its own returned function. The "ready" message goes last, once
  // everything is defined.
  return R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.quarrix;
  const send = (message) => handler.postMessage(message);
  const call = (object, method, args) =>
    send(["call", object, method, JSON.stringify(args)]).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
      return reply.result;
    });
  const listeners = new Map();
  Object.defineProperty(window, "__quarrixEvents", {
    // A listener may return a promise: the batch counts as delivered once
    // those have settled, so a page that works through its data later (the
    // terminal) holds the console back instead of buffering without end.
    value: (batch) => {
      const pending = [];
      for (const [name, text] of batch) {
        const set = listeners.get(name);
        if (!set) continue;
        // One event that cannot be read costs only itself.
        let payload;
        try {
          payload = JSON.parse(text);
        } catch (err) {
          console.error(err);
          continue;
        }
        for (const callback of Array.from(set)) {
          try {
            const r = callback(payload);
            if (r && typeof r.then === "function") pending.push(r);
          } catch (err) {
            console.error(err);
          }
        }
      }
      if (pending.length > 0) return Promise.allSettled(pending).then(() => undefined);
      return undefined;
    },
  });
  const desktop = {};
  for (const [object, methods] of Object.entries()JS" +
         bound + R"JS()) {
    const bound = {};
    for (const method of methods) bound[method] = (...args) => call(object, method, args);
    desktop[object] = Object.freeze(bound);
  }
  Object.defineProperty(window, "go", {value: Object.freeze({desktop: Object.freeze(desktop)})});
  Object.defineProperty(window, "runtime", {
    value: Object.freeze({
      EventsOn(name, callback) {
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        const entry = (payload) => callback(payload);
        set.add(entry);
        return () => set.delete(entry);
      },
      BrowserOpenURL(url) {
        send(["open", String(url)]);
      },
    }),
  });
  send(["ready"]);
})();
)JS";
}

namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr Parse(std::string_view url) {
  // Blanks and control characters have no place in an address we accept.
  for (unsigned char c : url) {
    // This also refuses a null byte, which would otherwise cut the text short for g_uri_parse.
    if (c <= 0x20 || c == 0x7f) return nullptr;
  }
  std::string text(url);
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

bool Equal(const char* a, std::string_view b) {
  // Comparing sizes first rules out prefix matches: "app.evil" has 8 characters against 3 for
  // "app". A part absent from the address is null and never equal.
  return a != nullptr && std::string_view(a).size() == b.size() &&
         strncasecmp(a, b.data(), b.size()) == 0;
}

}  // namespace

bool IsAppURL(std::string_view url) {
  UriPtr u = Parse(url);
  return u && Equal(g_uri_get_scheme(u.get()), kScheme) && Equal(g_uri_get_host(u.get()), kHost) &&
         g_uri_get_userinfo(u.get()) == nullptr && g_uri_get_port(u.get()) == -1;
}

bool IsBrowserURL(std::string_view url) {
  UriPtr u = Parse(url);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u.get());
  const char* host = g_uri_get_host(u.get());
  return (Equal(scheme, "http") || Equal(scheme, "https")) && host != nullptr && *host != '\0';
}

// result_json is inserted as it is, so it must already be valid JSON; empty text, for a call
// without a result, becomes null.
std::string ResultReply(std::string_view result_json) {
  std::string s = "{\"result\":";
  s += result_json.empty() ? std::string_view("null") : result_json;
  s += '}';
  return s;
}

// Unlike a result, the message is plain text and gets escaped here; the page throws it as a
// string.
std::string ErrorReply(std::string_view message) {
  std::string s = "{\"error\":";
  base::AppendJSONString(s, message);
  s += '}';
  return s;
}

}  // namespace quarrix::platform::windowshell
