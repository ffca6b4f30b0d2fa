#pragma once
// Stopping a recording's workers against time limits: the writer (its encoder process tree killed
// when it does not end), and the capture and audio threads under one common deadline. A worker that
// misses its limit is left running detached, and the session gets texts that say so.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/threads.hpp"

namespace varo::recorder::session {

// A thread the session started; whether it has finished can be asked without waiting.
struct WorkerHandle {
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
  };
  threads::Thread thread;
  std::shared_ptr<State> state;
  bool finished() const { return state->finished.load(); }
};

// Starts a named thread whose end (and whether it ended by a failure) is noted; none when the
// system refuses a thread.
std::optional<WorkerHandle> spawn_worker(std::string name, std::function<void()> body);

struct StopLimits {
  std::chrono::nanoseconds writer_first = std::chrono::seconds(3);
  std::chrono::nanoseconds writer_after_kill = std::chrono::seconds(2);
  std::chrono::nanoseconds join = std::chrono::seconds(5);
};
StopLimits stop_limits();

// Sets the writer's stop flag and waits for its done signal; after 3 s the encoder process tree is
// killed and 2 s more are waited. True when the writer did not end within the first 3 s.
bool stop_writer(std::atomic<bool>& stop, async::Receiver<std::monostate>& done, std::uint32_t encoder_pid);

void join_with_deadline(const std::string& label, WorkerHandle handle, std::chrono::steady_clock::time_point deadline,
                        std::vector<std::string>& warnings);

std::vector<std::string> join_workers(std::atomic<bool>& capture_stop, std::optional<WorkerHandle> capture,
                                      std::atomic<bool>& audio_stop, std::vector<WorkerHandle> feeders);

#ifdef VARO_TEST_BUILD
namespace testing {
void set_stop_limits(StopLimits limits);
}  // namespace testing
#endif

}  // namespace varo::recorder::session
