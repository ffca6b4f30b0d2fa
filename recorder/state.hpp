#pragma once
// The recorder's process-wide state, shared by every recorder command: the count of recordings
// still being finalised, the slot of the one recording, and the slot of the one microphone test.
// Lock order: the session slot first, then a recording's own status locks; the microphone-test
// slot is held for a whole test start.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/guarded.hpp"
#include "core/threads.hpp"
#include "recorder/session.hpp"

namespace varo::recorder {

// A running microphone test: its stop flag, whether its thread has ended, and the thread.
struct MicTest {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  threads::Thread thread;
};

// Ends a test already taken out of its slot: sets its stop flag and waits for its thread.
inline void stop_mic_test(MicTest test) {
  test.stop->store(true);
  if (test.thread.joinable()) test.thread.join();
}

// The one recording: its handle, and whether a start is under way (a second start meanwhile is
// refused instead of replacing the first).
struct SessionSlot {
  std::optional<SessionHandle> handle;
  bool starting = false;
};

struct RecorderState {
  std::shared_ptr<std::atomic<std::uint64_t>> finalizing = std::make_shared<std::atomic<std::uint64_t>>(0);
  Guarded<std::optional<MicTest>> mic_test;
  Guarded<SessionSlot> session;
};

}  // namespace varo::recorder
