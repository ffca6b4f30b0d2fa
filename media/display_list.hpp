#pragma once
// The recorder view's display and window list, and the size and rate of the primary display.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/desktop_capture.hpp"

namespace varo::media::sources {

using Outputs = std::function<Result<std::vector<media::capture::desktop_capture::DisplayOutput>>()>;

// Displays matched to the outputs by device name (or every output when none matches), then the
// windows; each {"source", "label", "thumb"}. Fails only when the fallback cannot enumerate.
// Windows of a display server without Composite say in their label that only their screen area
// can be had.
Result<nlohmann::ordered_json> source_entries(const std::vector<media::capture::CaptureSource>& list,
                                              const Outputs& outputs, bool windows_screen_area_only = false);

struct DisplayDefaults {
  std::uint32_t width = 1920, height = 1080, fps = 60;
  nlohmann::ordered_json to_json() const;
};
struct CurrentMode {
  std::uint32_t width = 0, height = 0;
  long refresh_hz = 0;
};
using ModeOf = std::function<std::optional<CurrentMode>(const std::string& device_name)>;

DisplayDefaults display_defaults(const Outputs& outputs, const ModeOf& mode_of);
// The current RandR mode of the CRTC that shows the named monitor.
std::optional<CurrentMode> current_mode(const std::string& device_name);

}  // namespace varo::media::sources
