#pragma once
// A value behind its own lock that remembers a holder which failed inside it ("poisoned"). C++
// mutexes do not poison, so an exception leaving the guarded scope marks it here; every user of a
// poisoned value decides what to do instead (skip the step, read a default).
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace varo {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock. Poisoned: fn does not run and the result is empty (false for a
  // function without a value). An exception leaving fn poisons the lock and goes on.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lk(mu_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      Poison p(poisoned_);
      fn(value_);
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      Poison p(poisoned_);
      return std::optional<R>(fn(value_));
    }
  }
  template <class F>
  auto with(F&& fn) const {
    using R = std::invoke_result_t<F, const T&>;
    std::lock_guard lk(mu_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      fn(value_);
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(fn(value_));
    }
  }
  // A copy of the value; none when poisoned.
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    if (poisoned_) return std::nullopt;
    return value_;
  }
  // Replaces the value; false (and nothing changed) when poisoned.
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (poisoned_) return false;
    value_ = std::move(value);
    return true;
  }
  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }
  // What a holder that failed inside the lock leaves behind (tests use it to reach those paths).
  void poison() {
    std::lock_guard lk(mu_);
    poisoned_ = true;
  }

 private:
  struct Poison {
    explicit Poison(bool& flag) : flag_(flag), count_(std::uncaught_exceptions()) {}
    ~Poison() {
      if (std::uncaught_exceptions() > count_) flag_ = true;
    }
    bool& flag_;
    int count_;
  };
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace varo
