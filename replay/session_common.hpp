#pragma once
// What the replay session's parts share: its log, the slot a thread leaves its error in, and the
// worker threads the session joins at its end.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/threads.hpp"
#include "replay/session_types.hpp"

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
// How long the session waits for the capture to open.
std::chrono::nanoseconds ready_wait();

#ifdef VARO_TEST_BUILD
namespace testing {
struct Timings {
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(15);
  std::chrono::nanoseconds first_frame_limit = std::chrono::seconds(20);
};
void set_timings(Timings t);
}  // namespace testing
#endif

}  // namespace varo::replay::session
