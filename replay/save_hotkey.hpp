#pragma once
// The save hotkey while the buffer runs.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async.hpp"
#include "platform/hotkey.hpp"
#include "replay/session_types.hpp"
#include "replay/state.hpp"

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

// Save hotkey "varo-replay-hotkey": registers id 11, reports once, forwards presses.
using HotkeyResult = std::optional<std::string>;  // none: registered
struct HotkeyArgs {
  async::Sender<HotkeyResult> result;
  async::Sender<std::monostate> presses;
  std::shared_ptr<platform::hotkey::Waker> wake;
  Flag stop;
  platform::hotkey::Combo combo;
};
void hotkey_loop(HotkeyArgs args);
// "varo-replay-hotkey-pump": one save request per press, until the presses end or the app quits.
void hotkey_pump(async::Receiver<std::monostate> presses, async::Sender<ReplayCommand> commands);

}  // namespace varo::replay::session
