#pragma once
// What the replay session's parts share: its log, the slot a thread leaves its error in, and the
// worker threads the session joins at its end.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/threads.hpp"
#include "replay/session.hpp"

namespace varo::replay::session {

void log(std::string_view level, const std::string& text);

// A broken slot still takes the text: the session must learn why the thread ended.
void store(TextSlot& slot, std::string text);

// A worker thread the session joins at its end.
struct Worker {
  std::optional<threads::Thread> thread;
  void join() {
    if (thread && thread->joinable()) thread->join();
    thread.reset();
  }
};

Worker spawn_worker(std::string name, std::function<void()> body);

// How long a capture that opened may go without a first picture.
std::chrono::nanoseconds first_frame_limit();

}  // namespace varo::replay::session
