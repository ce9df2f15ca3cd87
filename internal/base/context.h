// Contexts carry cancellation, a deadline, the cause of their end and typed
// values through every blocking step. Cheap to copy (shared state).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace quarrix::base {

// Deadlines are on the monotonic clock so wall-clock jumps do not fire them.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;

// Typed key for context values; its address is its identity.
//   inline const ContextKey<Trace> kTraceKey;
template <class T>
struct ContextKey {};

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // The same as Background(), so a Context can be a plain member.
  Context() = default;

  // Err(): nothing while running, else ErrCanceled or ErrContextDeadline.
  std::optional<Error> Err() const;
  // Cause(): the error given to the cancel function, ErrContextDeadline for
  // an expired deadline, ErrCanceled for a plain cancel; nothing while running.
  std::optional<Error> Cause() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<MonoTime> Deadline() const;

  // Blocks until the context ends or the timeout passes; true if it ended.
  bool WaitFor(Duration timeout) const;
  // Blocks until the context ends (forever for one that never ends).
  void Wait() const;

  // Runs fn once when the context ends: on the thread that cancels it, on the
  // deadline timer thread, or at once on this thread if it has already ended.
  // fn must not block for long. The returned handle's Stop() unregisters it
  // and returns true if fn had not started; when fn is running on another
  // thread, Stop() first waits for it to return, so whatever fn uses may be
  // released right after Stop(). Stop() is thread-safe and idempotent.
  class AfterFuncHandle {
   public:
    AfterFuncHandle() = default;
    AfterFuncHandle(AfterFuncHandle&& o) noexcept;
    AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept;  // stops the old one
    ~AfterFuncHandle();                                        // stops
    bool Stop();

   private:
    friend class Context;
    std::function<bool()> stop_;
  };
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(LookupValue(&key));
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueImpl(&key, std::make_shared<T>(std::move(value)));
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const void* LookupValue(const void* key) const;
  Context WithValueImpl(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<State> s_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, MonoTime);
  friend Context WithoutCancel(const Context&);
};

// Ends its context; further calls do nothing. Copyable and thread-safe.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values, never ends.
Context WithoutCancel(const Context& parent);

}  // namespace quarrix::base
