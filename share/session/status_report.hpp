#pragma once
// The capture helper's status reports ("starting", "active") as the session keeps them.
#include <optional>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

// What the capture helper last reported about its stream.
struct VideoCaptureInfo {
  std::string encoder_name;
  std::string codec;
  std::vector<publishing::VideoLayerProfile> outputs;
  std::uint16_t width = 0, height = 0, fps = 0;
  bool hardware_only = false;
  bool audio = false;
};

// A report applied to the capture-info record (null or non-object: nothing). Returns the H.264
// flag the report's "codec" sets, when it names one.
std::optional<bool> apply_status_report(const nlohmann::ordered_json& report,
                                        Guarded<std::optional<VideoCaptureInfo>>& info);

}  // namespace varo::share
