#pragma once
// The recording's stop and pause hotkeys: a thread "varo-rec-hotkey" registers both on its own
// display connection, reports whether that worked, and forwards every press to the session
// (false: stop, true: pause toggle). The session's side stores what the user must know when a key
// is not in effect.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "platform/hotkey.hpp"
#include "recorder/shared.hpp"

namespace varo::recorder {

struct HotkeyRegistration {
  std::uint32_t stop_failed = 0, stop_error = 0, pause_failed = 0, pause_error = 0;
};

struct HotkeyThreadArgs {
  async::Sender<HotkeyRegistration> results;
  async::Sender<bool> presses;
  std::shared_ptr<platform::hotkey::Waker> wake;
  std::shared_ptr<std::atomic<bool>> stop;
  platform::hotkey::Combo stop_hotkey, pause_hotkey;
};

// What the session keeps of a started hotkey thread.
class HotkeyHandle {
 public:
  HotkeyHandle(std::shared_ptr<platform::hotkey::Waker> wake, std::shared_ptr<std::atomic<bool>> stop)
      : wake_(std::move(wake)), stop_(std::move(stop)) {}
  // Ends the thread's loop; does not wait for it.
  void stop() const;

 private:
  std::shared_ptr<platform::hotkey::Waker> wake_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Body of "varo-rec-hotkey".
void hotkey_loop(HotkeyThreadArgs args);

struct HotkeySetup {
  std::optional<HotkeyHandle> handle;
  async::Receiver<bool> presses;  // never delivers when no thread runs
};

// Parses both texts, starts the thread, waits (bounded) for its registration and stores the
// warning (or none) in the shared record.
HotkeySetup setup_hotkeys(const SessionSettings& settings, const HotkeyParser& parse, RecorderShared& shared);

#ifdef VARO_TEST_BUILD
namespace hotkey_testing {
void set_registration_wait(std::chrono::nanoseconds limit);
}
#endif

}  // namespace varo::recorder
