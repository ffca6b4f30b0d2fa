#pragma once
// Start-up and window entry points of the crosshair overlay.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/command_registry.hpp"
#include "core/state_file.hpp"
#include "crosshair/state.hpp"

namespace varo::crosshair {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kConfigFile;

// Loads crosshair.json, starts the hotkey and foreground threads and restores the overlay window
// when the stored configuration wants it. Never fails outward.
void init(commands::AppHandle& app);
// The same without the window (tests): the registered state.
std::shared_ptr<CrosshairState> init_state(commands::AppHandle& app);

// What start-up read: the repaired configuration, whether it may write the file back, and the file
// it could neither read nor set aside.
struct LoadedConfig {
  CrosshairConfig config;
  bool write_allowed = true;
  std::optional<HeldFile> held;
};
LoadedConfig load_config_file(const Result<std::filesystem::path>& path);

// The desktop the next init uses (tests put in their own).
void set_desktop_factory(std::function<std::shared_ptr<Desktop>()> factory);
// A desktop of its own from the same factory, for work that must not share the watcher's.
std::shared_ptr<Desktop> open_desktop();

// The user closed the overlay window: an enabled crosshair is turned off, saved and announced.
void on_overlay_closed_by_user();
void close_overlay_by_user(commands::AppHandle& app);

}  // namespace varo::crosshair
