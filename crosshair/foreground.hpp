#pragma once
// The application in front as the crosshair follows it: the foreground watcher thread, its one
// cycle (for tests), and the process and monitor facts it and the per-game settings use.
#include <cstdint>
#include <optional>
#include <string>

#include "core/command_registry.hpp"
#include "core/threads.hpp"
#include "crosshair/desktop.hpp"
#include "crosshair/state.hpp"

namespace varo::crosshair {

// The lower-case file name of a process's image: a Wine program's own Windows name (its first
// argument), else the executable's; none when the process is gone or the name is empty.
std::optional<std::string> process_image_name(std::uint32_t pid);

// One step of a walk over the top-level windows: a shown, not minimised window of `pid` sets
// `found` and stops the walk (false); any other window lets it go on (true).
struct WindowProbe {
  std::uint32_t pid = 0;
  bool found = false;
};
bool visible_window_probe(Desktop& desktop, std::uint32_t window, WindowProbe& probe);
// Whether the process shows a visible, not minimised top-level window.
bool has_visible_window(Desktop& desktop, std::uint32_t pid);

// "{width}x{height}" of the primary monitor; none when there is none.
std::optional<std::string> primary_resolution(commands::AppHandle& app);
std::optional<std::string> primary_resolution(Desktop& desktop);

// What the watcher keeps from one cycle to the next.
struct ForegroundWatch {
  std::optional<std::pair<std::string, std::uint32_t>> last_bound;  // name, pid
};
void foreground_cycle(commands::AppHandle& app, CrosshairState& state, ForegroundWatch& watch);
// Body of the thread "crosshair-foreground": a cycle every second until the application exits or
// its owner asks it to stop (which ends the wait between cycles at once).
void foreground_loop(commands::AppHandle& app, threads::StopSignal& stop);
// How many of these loops run now (a test sees them end with their owner).
int foreground_loops_running();

}  // namespace varo::crosshair
