#pragma once
// Synthetic pictures and an H.264 decoder for checking encoder output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/encode/h264_decoder.hpp"
#include "capture_helper/encode/output_worker.hpp"

namespace lumo::capture::testing {

// The stage a failed outcome reports; "<none>" when it did not fail.
template <class T>
std::string StageOf(const Outcome<T>& outcome) {
  return outcome ? std::string("<none>") : outcome.error().StageText();
}

// Waits until `idle` holds: the outputs have written what they were offered. Bounded far beyond
// any encoder's time for a picture, so only an output that stopped taking pictures reaches it.
inline bool WaitUntilIdle(const std::function<bool()>& idle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!idle()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A moving pattern: a bright bar that moves with `seed` over a gradient.
std::shared_ptr<Texture> PatternNv12(const GraphicsDevice* device, std::uint32_t w, std::uint32_t h, int seed);
std::vector<std::uint8_t> PatternBgra(std::uint32_t w, std::uint32_t h, int seed);

// A shared BGRA source picture of the pattern, shown at its own size.
SourcePicturePtr PatternPicture(std::uint32_t w, std::uint32_t h, int seed, std::int64_t first_timestamp = 10'000'000);

// H.264 input records (30 fps) from the x264 encoder.
std::vector<EncodedInput> H264Records(std::uint32_t w, std::uint32_t h, int count, std::uint64_t first_timestamp);

struct DecodedStream {
  int frames = 0;
  int width = 0;
  int height = 0;
  int key_frames = 0;
  bool first_is_key = false;
  int errors = 0;
};
// Decodes a sequence of Annex-B access units with libavcodec.
DecodedStream DecodeH264(const std::vector<std::vector<std::uint8_t>>& units);
DecodedStream DecodeVp8(const std::vector<std::vector<std::uint8_t>>& frames);

}  // namespace lumo::capture::testing
