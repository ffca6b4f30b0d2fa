#pragma once
// The save hotkey while the buffer runs.
#include <memory>

#include "platform/hotkey.hpp"
#include "replay/session.hpp"

namespace varo::replay::session {

// The save hotkey while the buffer runs: its stop flag and waker, none when it could not be
// registered (the failure is shown as the buffer's error, and saving by the view still works).
struct SaveHotkey {
  Flag stop;
  std::shared_ptr<platform::hotkey::Waker> wake;
  void end() const {
    if (!stop) return;
    stop->store(true);
    wake->wake();
  }
};

// Registers the settings' hotkey and starts its pump into the session's commands; a failure is put
// up as the buffer's error.
SaveHotkey start_save_hotkey(SessionInputs& in);

}  // namespace varo::replay::session
