#pragma once
// Per-game bindings as the user names them, and the running programs offered to pick from.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crosshair/desktop.hpp"

namespace varo::crosshair {

inline constexpr std::size_t kMaxExeKeyBytes = 128;

// The key a typed or picked name is stored under: trimmed, ASCII lower case, ".exe" appended, the
// game's DirectX 12 name folded into the game's; never a path. The error is the user's text.
Result<std::string> per_game_key(std::string_view typed);

struct ProcessList {
  std::vector<std::string> apps;        // own a shown (or minimised) top-level window with a title
  std::vector<std::string> background;  // every other process
};
// The running programs by their lower-case ".exe" names, each list sorted and without repeats.
// Without a desktop (no display) there are no windows, and every program is a background one.
ProcessList list_processes(Desktop* desktop);

}  // namespace varo::crosshair
