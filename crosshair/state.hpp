#pragma once
// The running overlay's one place of data: the configuration in force, what the foreground watcher
// last saw, the block shared with the hotkey thread and the overlay page's ready flag; each field
// under a lock of its own (or atomic).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "crosshair/config.hpp"
#include "crosshair/desktop.hpp"
#include "platform/hotkey.hpp"

namespace varo::crosshair {

inline constexpr const char* kStateType = "CrosshairState";
inline constexpr const char* kOverlayLabel = "crosshair-overlay";
inline constexpr const char* kOverlayTitle = "Varo Vodorez 准星";

// One wanted registration: id 1 toggles, id 2 cycles the preset.
struct HotkeyBinding {
  std::string label;  // the text as configured (untrimmed)
  std::uint32_t id = 0;
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  bool operator==(const HotkeyBinding&) const = default;
};

// Asks the hotkey thread to register its hotkeys once more.
struct RegisterAgain {};

// The block shared by start-up, apply_config and the hotkey thread.
struct HotkeyControl {
  async::Sender<RegisterAgain> requests;
  Guarded<std::vector<HotkeyBinding>> bindings;
  Guarded<std::vector<std::string>> failed;
  // Refused because the keyboard layout has no such key (F13–F24 on most keyboards).
  Guarded<std::vector<std::string>> missing;
  Guarded<std::vector<std::string>> parse_errors;
  std::atomic<std::uint32_t> thread_id{0};
  // Ends the thread's wait so it reads the requests (the thread's wake-up message).
  std::shared_ptr<platform::hotkey::Waker> waker;

  // On the hotkey thread: every binding registered anew; `failed` holds the labels refused,
  // `missing` those whose key this keyboard layout lacks.
  void register_all(platform::hotkey::Listener& listener);
};

// A file start-up could neither read nor set aside: saves stay held back while it stands there.
struct HeldFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string text;  // what the user is told
};

struct CrosshairState {
  Guarded<std::optional<std::string>> foreground_exe;
  Guarded<std::optional<std::string>> raw_foreground_exe;
  Guarded<std::optional<std::string>> resolution;
  Guarded<CrosshairConfig> config;
  std::shared_ptr<HotkeyControl> hotkeys;  // none when the hotkey thread did not start
  std::atomic<bool> overlay_ready{false};

  // Beyond the fields above: the desktop the overlay lives on, one commit of a configuration at a
  // time (so crosshair.json and `config` never end up apart), and the held-back file.
  std::shared_ptr<Desktop> desktop;
  std::mutex commit;
  Guarded<std::optional<HeldFile>> held;
};

}  // namespace varo::crosshair
