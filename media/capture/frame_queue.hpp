#pragma once
// The bounded queue between the capture thread and the writer: a full queue gives up its oldest
// item, never the newest, and counts what it gave up.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/guarded.hpp"

namespace varo::media::capture {

template <class T>
class FrameQueue {
 public:
  FrameQueue(std::size_t limit, std::size_t reserve) : limit_(limit) { (void)reserve; }

  // Appends; with `limit` items waiting the oldest goes first. False when the lock is broken.
  bool push(T item) {
    return items_.with([&](State& s) {
      if (s.queue.size() >= limit_ && !s.queue.empty()) {
        s.queue.pop_front();
        ++s.dropped;
      }
      s.queue.push_back(std::move(item));
      ++s.pushed;
    });
  }
  // The front item; none when empty or when the lock is broken. `while_locked` sees it first.
  template <class F>
  std::optional<T> take(F&& while_locked) {
    auto r = items_.with([&](State& s) -> std::optional<T> {
      if (s.queue.empty()) return std::nullopt;
      T v = std::move(s.queue.front());
      s.queue.pop_front();
      while_locked(v);
      return v;
    });
    return r ? std::move(*r) : std::nullopt;
  }
  std::optional<T> take() {
    return take([](const T&) {});
  }
  bool poisoned() const { return items_.poisoned(); }
  void poison() { items_.poison(); }
  std::size_t size() const {
    return items_.with([](const State& s) { return s.queue.size(); }).value_or(0);
  }
  std::uint64_t dropped() const {
    return items_.with([](const State& s) { return s.dropped; }).value_or(0);
  }
  std::uint64_t pushed() const {
    return items_.with([](const State& s) { return s.pushed; }).value_or(0);
  }
  std::size_t limit() const { return limit_; }

 private:
  struct State {
    std::deque<T> queue;
    std::uint64_t dropped = 0, pushed = 0;
  };
  std::size_t limit_;
  Guarded<State> items_;
};

}  // namespace varo::media::capture
