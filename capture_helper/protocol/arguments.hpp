#pragma once
// The helper's command line: one job per run, arguments in fixed positions.

#include <cstdint>
#include <string>
#include <vector>

#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

enum class Mode : int {
  List = 0,
  ListMicrophones = 1,
  Probe = 2,
  Preview = 3,
  PreviewStream = 4,
  CaptureAudio = 5,
  CaptureMicrophone = 6,
  CaptureVideo = 7,
  EncodedVideo = 8,
  StillService = 9,
};

enum class TargetKind : int { Window = 0, Display = 1 };

struct VideoProfile {
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t fps = 30;
  std::uint32_t bitrate = 3'000'000;
  std::int32_t preference = 1;  // 0 maintain-resolution, 1 balanced, 2 maintain-framerate
  bool operator==(const VideoProfile&) const = default;
};

struct ProductArguments {
  Mode mode = Mode::List;
  TargetKind target_kind = TargetKind::Window;
  std::string device_id;  // UTF-8 here; its length is counted in UTF-16 units
  std::uint64_t pid = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t source_id = 0;
  std::uint32_t adapter_index = 0;
  std::uint32_t mft_index = 0;
  std::uint32_t preview_width = 320;
  std::uint32_t preview_height = 180;
  std::uint32_t preview_fps = 8;
  std::string codec = "auto";
  VideoProfile source;
  std::vector<VideoProfile> outputs;
  bool show_capture_border = false;
  bool exclude = false;

  // Layer whose encoder failure ends the run: 1 with two or more outputs, else 0.
  std::size_t original_output() const { return outputs.size() >= 2 ? 1 : 0; }
};

// args[0] is the program name. Every malformed line is refused with its stage.
Outcome<ProductArguments> ParseProductArguments(const std::vector<std::string>& args);

}  // namespace lumo::capture
