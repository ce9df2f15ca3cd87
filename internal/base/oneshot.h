// A value that one side sets once and others wait for: the first Set wins,
// later ones are ignored, and every waiter sees the same value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace quarrix::base {

template <class T>
class OneShot {
 public:
  // True when this call set the value.
  bool Set(T v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // Waits until the value is set and gives a copy.
  T Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace quarrix::base
