#pragma once
// The system's default playback device. Here it is the sound server's default sink: its name is
// the endpoint id and its description the friendly name.
#include <chrono>
#include <expected>
#include <string>

namespace varo::platform::audio_endpoint {

struct Endpoint {
  std::string id;
  std::string name;
};

// Which step of the query failed, so callers can word it.
enum class Step { Connect, DefaultDevice, DeviceProperties };
struct Error {
  Step step = Step::Connect;
  std::string detail;
};

// Asks the sound server; gives up after `limit`.
std::expected<Endpoint, Error> default_render_endpoint(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace varo::platform::audio_endpoint
