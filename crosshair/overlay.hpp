#pragma once
// The overlay window and the road by which a configuration takes effect: apply_config (repair,
// window, file, visibility, hotkeys, broadcast, store), the window's creation, removal, visibility
// and click-through check, and the "crosshair-config" event.
#include <optional>
#include <string>

#include "core/command_registry.hpp"
#include "core/threads.hpp"
#include "crosshair/state.hpp"

namespace varo::crosshair {

// The registered state; none before init registered it.
std::shared_ptr<CrosshairState> crosshair_state(commands::AppHandle& app);

Result<CrosshairConfig> apply_config(commands::AppHandle& app, CrosshairState& state, CrosshairConfig config);
Status ensure_overlay(commands::AppHandle& app);
void remove_overlay(commands::AppHandle& app);
void sync_overlay_visibility(commands::AppHandle& app, CrosshairState& state, const CrosshairConfig& config,
                             const std::optional<std::string>& exe);
CrosshairConfig overlay_config(CrosshairState& state, const CrosshairConfig& config);
Status emit_config(commands::AppHandle& app, std::string_view label, const CrosshairConfig& config);
void broadcast_config(commands::AppHandle& app, CrosshairState& state, const CrosshairConfig& config);
void ensure_click_through(commands::AppHandle& app, std::string_view tag);
// After the overlay got a new configuration: a window that cannot show see-through pixels is cut to
// what its page paints.
void reshape_overlay(commands::AppHandle& app);

// The text that holds back saves while a file start-up could not set aside still stands; none
// once it was moved (and the hold is lifted).
std::optional<std::string> saves_held(CrosshairState& state);
// persist_config unless saves are held back.
Status persist_checked(CrosshairState& state, const CrosshairConfig& config);

// Hotkeys.
void push_binding(std::vector<HotkeyBinding>& bindings, std::vector<std::string>& parse_errors, std::uint32_t id,
                  const std::string& text);
// New bindings from the configuration's texts, and the thread asked to register them.
void refresh_hotkeys(HotkeyControl& control, const CrosshairConfig& config);
// What crosshair_status shows of the hotkeys; none when all is well.
std::optional<std::string> hotkey_error(const CrosshairState& state);
// A press: id 1 toggles, id 2 cycles the preset (for the game in front when it is bound).
void on_hotkey(commands::AppHandle& app, std::uint32_t id);
// The preset after `id` in list order (the second when no preset has that id).
std::string preset_after(const std::vector<CrosshairPreset>& presets, const std::string& id);
// Body of the thread "crosshair-hotkey", until the application exits or its owner asks it to stop
// (and wakes it through the control's waker).
void hotkey_loop(commands::AppHandle& app, async::Receiver<RegisterAgain> requests,
                 std::shared_ptr<HotkeyControl> control, std::shared_ptr<platform::hotkey::Listener> listener,
                 const threads::StopSignal& stop);

}  // namespace varo::crosshair
