#pragma once
// Small async building blocks on top of the runtime: a wake-up signal with one stored permit, an
// unbounded multi-sender channel, a latest-value signal, and handles on spawned tasks that can be
// waited for with a bound and cancelled. Every wait here takes part in Asio's per-operation
// cancellation, so a cancelled task ends at the wait it is suspended in.
//
// GCC 12 miscompiles two coroutine forms: a co_await inside the condition of an if or while, and an
// aggregate built in the argument list of a call that creates a coroutine (or of a co_await
// operand bound to a reference). Both are written with a named local first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/runtime.hpp"

namespace varo::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// One suspended wait. Completing it resumes the waiting coroutine on that coroutine's executor,
// never inside the caller of complete().
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler handler) {
    auto held = std::make_shared<Handler>(std::move(handler));
    auto ex = asio::get_associated_executor(*held);
    resume_ = [held, ex](error_code ec) {
      asio::post(ex, [held, ec]() mutable {
        asio::get_associated_cancellation_slot(*held).clear();
        std::move (*held)(ec);
      });
    };
  }
  void complete(error_code ec) {
    if (auto r = std::exchange(resume_, nullptr)) r(ec);
  }

 private:
  std::function<void(error_code)> resume_;
};

// The wait list behind Notify: waiters in arrival order plus one stored permit.
struct NotifyState {
  std::mutex mu;
  bool permit = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

}  // namespace detail

// Wakes one waiter; a notification given while nobody waits is kept for the next wait (one permit,
// however many notifications came).
class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes every current waiter and leaves a permit for the next one.
  void notify_all();
  // Ends at once when a permit is stored (taking it); otherwise at the next notification.
  runtime::Task<void> wait();
  // The same with a bound: true when woken, false when `limit` passed first.
  runtime::Task<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

// ---- Unbounded channel -------------------------------------------------------------------------

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_gone = false;
  Notify ready;
  std::condition_variable cv;  // for receivers on plain threads
  std::vector<std::shared_ptr<Notify>> watchers;

  void wake() {
    ready.notify_one();
    cv.notify_all();
    std::vector<std::shared_ptr<Notify>> w;
    {
      std::lock_guard lk(mu);
      w = watchers;
    }
    for (auto& n : w) n->notify_one();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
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

  // False when the receiving side is gone (the message is dropped). Never waits.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->wake();
    return true;
  }
  enum class TrySend { Sent, Full, Closed };
  // For a bounded channel: never waits; a full queue refuses the message.
  TrySend try_send(T value) const {
    if (!s_) return TrySend::Closed;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone) return TrySend::Closed;
      if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return TrySend::Full;
      s_->queue.push_back(std::move(value));
    }
    s_->wake();
    return TrySend::Sent;
  }
  enum class Evict { Sent, SentDroppedOldest, Closed };
  // For a bounded channel whose newest messages matter most: never waits; at capacity the oldest
  // queued message makes room.
  Evict send_evicting(T value) const {
    if (!s_) return Evict::Closed;
    bool dropped = false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone) return Evict::Closed;
      if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) {
        s_->queue.pop_front();
        dropped = true;
      }
      s_->queue.push_back(std::move(value));
    }
    s_->wake();
    return dropped ? Evict::SentDroppedOldest : Evict::Sent;
  }
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }
  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->wake();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class TryRecv { Value, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next message; none once every sender is gone and the queue is empty.
  runtime::Task<std::optional<T>> recv() {
    for (;;) {
      std::optional<T> v;
      if (try_recv(v) != TryRecv::Empty) co_return v;
      co_await s_->ready.wait();
    }
  }
  // The next message within `limit`: Value with it, Empty when the time passed, Closed once every
  // sender is gone and the queue is empty.
  runtime::Task<std::pair<TryRecv, std::optional<T>>> recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::optional<T> v;
      const auto got = try_recv(v);
      if (got != TryRecv::Empty) co_return std::pair{got, std::move(v)};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::pair{TryRecv::Empty, std::optional<T>()};
      const bool woken = co_await s_->ready.wait_for(deadline - now);
      (void)woken;
    }
  }
  // Messages waiting, taken by nobody yet.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
  TryRecv try_recv(std::optional<T>& out) {
    if (!s_) return TryRecv::Closed;
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) {
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      return TryRecv::Value;
    }
    return s_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
  }
  // For a receiver on a plain thread: waits until a message arrives, every sender is gone or the
  // deadline passes; none for the last two.
  template <class Clock, class Dur>
  std::optional<T> wait_until(std::chrono::time_point<Clock, Dur> deadline) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
  }
  // Every sender is gone (messages may still be queued).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }
  // Also wakes `n` on every message and when the last sender goes (for a task that waits on
  // several sources at once through one Notify).
  void watch(std::shared_ptr<Notify> n) {
    std::lock_guard lk(s_->mu);
    s_->watchers.push_back(std::move(n));
  }
  // Drops the receiving side: queued messages are discarded and later sends fail.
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
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// `capacity` 0 makes the channel unbounded; otherwise try_send refuses beyond it (send() never does).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Latest-value signal -------------------------------------------------------------------------

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value{};
  std::uint64_t version = 0;
  bool closed = false;
  Notify changed;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }
  // Replaces the value; counts as a change even when the value is the same.
  void set(T v) {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->value = std::move(v);
      ++s_->version;
    }
    s_->changed.notify_all();
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->changed.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  T current() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  bool closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  // Set since this receiver last looked, or closed.
  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed || s_->version != seen_;
  }
  // Marks the current value as seen and returns it.
  T take() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Ends once the value was set since this receiver last looked; false when the sender is gone.
  runtime::Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->closed) co_return false;
      }
      co_await s_->changed.wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>();
  s->value = std::move(initial);
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

// ---- Task handles --------------------------------------------------------------------------------

namespace detail {
struct TaskState;
}

// A task running on the runtime (on a strand of its own). The handle can wait for its end with a
// bound, request its cancellation (the task ends at its next suspension point) and be released
// (the task goes on without a handle). Dropping a handle releases it.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(runtime::Task<void> task);
  // Spawns on `ex` (a strand the caller shares with other work of the task).
  static TaskHandle spawn_on(asio::any_io_executor ex, runtime::Task<void> task);

  void cancel() const;
  bool finished() const;
  // Waits at most `limit` for the task's end; true when it has ended.
  runtime::Task<bool> join_for(std::chrono::steady_clock::duration limit) const;
  // Waits for the end without a bound.
  runtime::Task<void> join() const;
  void release() { s_.reset(); }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> s_;
};

}  // namespace varo::async
