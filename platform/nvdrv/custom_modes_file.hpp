#pragma once
// "custom-modes.json": the custom resolutions the user saved, so they can be put back on the
// display at every start (the display server forgets them when this program's connection ends).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/state_file.hpp"
#include "platform/x11/cvt.hpp"

namespace varo::platform::nvdrv {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kCustomModesFile;

struct SavedMode {
  std::string output;  // the RandR output's name
  std::string name;    // the mode's name on the server
  std::uint32_t refresh = 0;
  x11::ModeTiming timing;
  bool operator==(const SavedMode&) const = default;
};

// Strict: one object {"version": 1, "modes": [...]}, no key twice, every field present and in range.
Result<std::vector<SavedMode>> parse_custom_modes(std::string_view text);
std::string render_custom_modes(const std::vector<SavedMode>& modes);

std::filesystem::path custom_modes_path();
// A missing file is an empty list; an unreadable one is moved aside as corrupt and fails.
Result<std::vector<SavedMode>> load_custom_modes(const std::filesystem::path& file);
Status save_custom_modes(const std::filesystem::path& file, const std::vector<SavedMode>& modes);

}  // namespace varo::platform::nvdrv
