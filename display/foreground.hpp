#pragma once
// The program in front, and the programs that show a window: the names per-game filters are
// keyed by.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::color_filter {

// The file name of the foreground window's process, lower-cased in full Unicode; none when no
// window is in front or its process cannot be read.
std::optional<std::string> foreground_process_name();

// Requests sent so far on the connections the watcher uses (the foreground tracker's and the
// display session's); asking costs one request on each, which is counted too.
std::uint64_t watcher_x_requests();

// Lower-case ".exe" names of the processes that show a visible, titled top-level window, each
// once, in byte order; the web view's and this program's own left out.
Result<std::vector<std::string>> list_window_processes();

// The clamp of the capture delay: absent 5000 ms, else 500..15000 ms.
unsigned capture_delay_ms(std::optional<std::uint64_t> requested);

}  // namespace varo::color_filter
