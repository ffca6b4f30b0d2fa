#pragma once
// A channel between plain threads (the async runtime's channel is for tasks): any number of
// senders, one receiver, unbounded. The receiver waits only with a deadline; a channel whose
// senders are all gone reads as closed once it is empty, and a send after the receiver is gone
// fails without blocking.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace varo::mailbox {

namespace detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_all();
    return true;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

enum class Take { Value, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Never waits. A receiver without a channel reads as closed.
  Take try_recv(std::optional<T>& out) {
    if (!s_) return Take::Closed;
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) {
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      return Take::Value;
    }
    return s_->senders == 0 ? Take::Closed : Take::Empty;
  }
  // Waits until a value arrives, the channel closes or the deadline passes; none for the last two.
  template <class Clock, class Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    return recv_until(std::chrono::steady_clock::now() + limit);
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      s_->queue.clear();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace varo::mailbox
