#pragma once
// Copies a picture the user chose into the folder "crosshair" of the roaming app folder, the only
// place the web views may load local pictures from, under a name made from its content.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace varo::crosshair {

inline constexpr std::size_t kMaxImageBytes = 2 * 1024 * 1024;

// The stored copy's full path; the error is the text the user is shown.
Result<std::string> import_image(const std::string& source);
// The same into `folder` (the "crosshair" folder itself).
Result<std::string> import_image_into(const std::string& source, const std::filesystem::path& folder);

}  // namespace varo::crosshair
