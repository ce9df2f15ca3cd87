#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quarrix::base {
namespace ctxdetail {

// One AfterFunc registration (also used for a child's link to its parent).
// Its own small state machine lets Stop() race safely with the end of the
// context: exactly one of them wins the pending state.
struct Callback {
  enum class Phase { kPending, kRunning, kDone, kStopped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void()> fn;

  void Run() {
    {
      std::lock_guard l(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
    }
    fn();
    std::function<void()> dead = std::move(fn);  // release captures before waking Stop()
    dead = nullptr;
    {
      std::lock_guard l(mu);
      phase = Phase::kDone;
    }
    cv.notify_all();
  }

  // True if this call kept fn from running.
  bool Stop() {
    std::unique_lock l(mu);
    if (phase == Phase::kPending) {
      phase = Phase::kStopped;
      return true;
    }
    // Waiting on ourselves (Stop from inside fn) would never end.
    if (phase == Phase::kRunning && runner != std::this_thread::get_id()) {
      cv.wait(l, [&] { return phase == Phase::kDone; });
    }
    return false;
  }
};

struct CancelNode;

// The process-wide deadline timer: one lazily started thread sleeping until
// the earliest registered deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer* Get();

  uint64_t Add(MonoTime when, std::weak_ptr<CancelNode> node) {
    std::lock_guard l(mu_);
    uint64_t id = next_id_++;
    bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair(when, id), std::move(node));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    } else if (earliest) {
      cv_.notify_all();
    }
    return id;
  }

  void Remove(MonoTime when, uint64_t id) {
    std::weak_ptr<CancelNode> victim;  // dropped outside the lock
    std::lock_guard l(mu_);
    auto it = queue_.find(std::pair(when, id));
    if (it == queue_.end()) return;
    victim = std::move(it->second);
    queue_.erase(it);
  }

  size_t Pending() {
    std::lock_guard l(mu_);
    return queue_.size();
  }

  ~DeadlineTimer();

 private:
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::weak_ptr<CancelNode>> queue_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Set once the timer has been destroyed at exit, so that contexts destroyed
// later in static destruction do not touch it.
constinit std::atomic<bool> timer_gone{false};

DeadlineTimer* DeadlineTimer::Get() {
  if (timer_gone.load(std::memory_order_acquire)) return nullptr;
  static DeadlineTimer timer;
  return &timer;
}

// The cancellation state shared by a context made with WithCancel or
// WithDeadline and by every value context below it.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;  // registration order

  std::shared_ptr<CancelNode> parent;
  uint64_t parent_reg = 0;  // our registration in parent->callbacks
  MonoTime timer_when{};
  uint64_t timer_id = 0;

  ~CancelNode() {
    // Nobody can cancel us any more: give back what we hold elsewhere.
    if (parent_reg != 0) parent->Unregister(parent_reg);
    if (timer_id != 0) {
      if (auto* t = DeadlineTimer::Get()) t->Remove(timer_when, timer_id);
    }
  }

  // Adds cb; returns 0 if the node has already ended (cb not added).
  uint64_t Register(std::shared_ptr<Callback> cb) {
    std::lock_guard l(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(cb));
    return id;
  }

  void Unregister(uint64_t id) {
    std::shared_ptr<Callback> victim;  // destroyed outside the lock
    std::lock_guard l(mu);
    auto it = callbacks.find(id);
    if (it == callbacks.end()) return;
    victim = std::move(it->second);
    callbacks.erase(it);
  }

  std::pair<Error, Error> ErrAndCause() {
    std::lock_guard l(mu);
    return {*err, *cause};
  }

  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::shared_ptr<Callback>> run;
    uint64_t preg, tid;
    {
      std::lock_guard l(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c;
      done.store(true, std::memory_order_release);
      run.swap(callbacks);
      preg = std::exchange(parent_reg, 0);
      tid = std::exchange(timer_id, 0);
    }
    cv.notify_all();
    if (preg != 0) parent->Unregister(preg);
    if (tid != 0) {
      if (auto* t = DeadlineTimer::Get()) t->Remove(timer_when, tid);
    }
    // Never under a lock: callbacks may use this context or its relatives.
    for (auto& [id, cb] : run) cb->Run();
  }
};

DeadlineTimer::~DeadlineTimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  timer_gone.store(true, std::memory_order_release);
}

void DeadlineTimer::Loop(std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(l, st, [&] { return !queue_.empty(); });
      continue;
    }
    MonoTime next = queue_.begin()->first.first;
    if (MonoClock::now() < next) {
      cv_.wait_until(l, st, next,
                     [&] { return !queue_.empty() && queue_.begin()->first.first < next; });
      continue;
    }
    std::vector<std::weak_ptr<CancelNode>> due;
    MonoTime now = MonoClock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    l.unlock();
    for (auto& w : due) {
      if (auto node = w.lock()) node->Cancel(ErrContextDeadline, ErrContextDeadline);
    }
    due.clear();
    l.lock();
  }
}

// For tests: how many deadlines the timer is waiting for.
size_t PendingTimers() {
  auto* t = DeadlineTimer::Get();
  return t ? t->Pending() : 0;
}

}  // namespace ctxdetail

using ctxdetail::Callback;
using ctxdetail::CancelNode;

// One link of a context chain. Value links share their parent's node.
struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelNode> node;  // null: never ends
  std::optional<MonoTime> deadline;  // earliest of the chain
};

Context Context::Background() { return Context(); }

namespace {
// A deadline that has passed counts even before the timer thread gets to it,
// so a caller woken by the same deadline on a connection sees the context's
// reason rather than a bare i/o timeout. Only the timer ends the context:
// callers may hold locks that its callbacks take.
bool DeadlinePassed(const std::shared_ptr<Context::State>& s) {
  return s && s->node && s->deadline && MonoClock::now() >= *s->deadline;
}
}  // namespace

std::optional<Error> Context::Err() const {
  if (!s_ || !s_->node) return std::nullopt;
  if (s_->node->done.load(std::memory_order_acquire)) return s_->node->ErrAndCause().first;
  if (DeadlinePassed(s_)) return ErrContextDeadline;
  return std::nullopt;
}

std::optional<Error> Context::Cause() const {
  if (!s_ || !s_->node) return std::nullopt;
  if (s_->node->done.load(std::memory_order_acquire)) return s_->node->ErrAndCause().second;
  if (DeadlinePassed(s_)) return ErrContextDeadline;
  return std::nullopt;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  if (timeout >= MonoTime::max() - MonoClock::now()) {
    Wait();
    return true;
  }
  if (!s_ || !s_->node) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto& n = *s_->node;
  std::unique_lock l(n.mu);
  return n.cv.wait_for(l, timeout, [&] { return n.done.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  if (!s_ || !s_->node) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& n = *s_->node;
  std::unique_lock l(n.mu);
  n.cv.wait(l, [&] { return n.done.load(std::memory_order_relaxed); });
}

Context::AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& o) noexcept
    : stop_(std::exchange(o.stop_, nullptr)) {}

Context::AfterFuncHandle& Context::AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    Stop();
    stop_ = std::exchange(o.stop_, nullptr);
  }
  return *this;
}

Context::AfterFuncHandle::~AfterFuncHandle() { Stop(); }

bool Context::AfterFuncHandle::Stop() { return stop_ ? stop_() : false; }

Context::AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  AfterFuncHandle h;
  if (!s_ || !s_->node) {
    // Never runs; Stop reports true once, like a stop that won the race.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    h.stop_ = [stopped] { return !stopped->exchange(true); };
    return h;
  }
  auto cb = std::make_shared<Callback>();
  cb->fn = std::move(fn);
  uint64_t id = s_->node->Register(cb);
  if (id == 0) cb->Run();  // already ended
  h.stop_ = [cb, node = s_->node, id] {
    if (!cb->Stop()) return false;
    if (id != 0) node->Unregister(id);
    return true;
  };
  return h;
}

const void* Context::LookupValue(const void* key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

Context Context::WithValueImpl(const void* key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->key = key;
  s->value = std::move(value);
  if (s_) {
    s->node = s_->node;
    s->deadline = s_->deadline;
  }
  return Context(std::move(s));
}

void CancelFunc::operator()() const {
  if (s_ && s_->node) s_->node->Cancel(ErrCanceled, ErrCanceled);
}

void CancelFunc::operator()(const Error& cause) const {
  if (s_ && s_->node) s_->node->Cancel(ErrCanceled, cause);
}

namespace {

// A new cancellable child of parent, with an optional deadline of its own.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& ps,
                                         std::optional<MonoTime> own_deadline) {
  auto node = std::make_shared<CancelNode>();
  auto s = std::make_shared<Context::State>();
  s->parent = ps;
  s->node = node;
  s->deadline = ps ? ps->deadline : std::nullopt;
  // A later deadline than the parent's adds nothing: the parent ends first.
  if (own_deadline && s->deadline && *s->deadline <= *own_deadline) own_deadline.reset();
  if (own_deadline) s->deadline = own_deadline;

  if (ps && ps->node) {
    node->parent = ps->node;
    auto link = std::make_shared<Callback>();
    link->fn = [w = std::weak_ptr<CancelNode>(node)] {
      if (auto child = w.lock()) {
        auto [e, c] = child->parent->ErrAndCause();
        child->Cancel(e, c);
      }
    };
    uint64_t id = ps->node->Register(link);
    if (id == 0) {
      auto [e, c] = ps->node->ErrAndCause();
      node->Cancel(e, c);
    } else {
      bool undo = false;
      {
        std::lock_guard l(node->mu);
        if (node->done.load(std::memory_order_relaxed)) {
          undo = true;
        } else {
          node->parent_reg = id;
        }
      }
      if (undo) ps->node->Unregister(id);
    }
  }

  if (own_deadline && !node->done.load(std::memory_order_acquire)) {
    if (*own_deadline <= MonoClock::now()) {
      node->Cancel(ErrContextDeadline, ErrContextDeadline);
    } else if (*own_deadline != MonoTime::max()) {
      auto* timer = ctxdetail::DeadlineTimer::Get();
      uint64_t id = timer ? timer->Add(*own_deadline, node) : 0;
      bool undo = false;
      {
        std::lock_guard l(node->mu);
        node->timer_when = *own_deadline;
        if (node->done.load(std::memory_order_relaxed)) {
          undo = true;
        } else {
          node->timer_id = id;
        }
      }
      if (undo && id != 0) timer->Remove(*own_deadline, id);
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto s = NewChild(parent.s_, deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  MonoTime now = MonoClock::now();
  MonoTime deadline = timeout >= MonoTime::max() - now ? MonoTime::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;  // values only: no node, no deadline
  return Context(std::move(s));
}

}  // namespace quarrix::base
