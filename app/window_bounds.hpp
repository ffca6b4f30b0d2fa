#pragma once
// The main window's size, kept from one run to the next in "window-bounds.json" (size only; the
// window is always centred at start).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/command_registry.hpp"
#include "core/state_file.hpp"
#include "platform/shell.hpp"

namespace varo::app::window_bounds {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kStateFile;

struct WindowBounds {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

inline constexpr std::uint32_t kMin = 200;
inline constexpr std::uint32_t kMax = 16384;
inline constexpr std::chrono::milliseconds kDebounce{800};

// Time (ms since 1970) of the latest resize event of the main window.
extern std::atomic<std::uint64_t> LAST_MAIN_RESIZE_MS;

std::optional<std::filesystem::path> path();
bool in_range(std::uint32_t v);
// Lenient reading: keys in any order, extra keys ignored, or a [width, height] array; a missing
// or repeated key, a value that is not an unsigned 32-bit number or trailing content is unusable.
std::optional<WindowBounds> parse(std::string_view text);
// The saved size, none when there is no file; a file that cannot be used is set aside.
std::optional<WindowBounds> load();
std::string to_json(const WindowBounds& b);

// Saves the main window's inner size unless it is minimised, maximised or out of range.
void save(commands::AppHandle& app);
// A resize event of the main window: stamp it and save once the resizing has been quiet for 800 ms.
void on_main_resized(commands::AppHandle& app);
// Applies the saved size (lowered to the monitor's work area) and centres the window.
void restore(shell::Shell& shell, std::string_view label);

}  // namespace varo::app::window_bounds
