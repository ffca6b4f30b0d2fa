#pragma once
// The microphone level test: the capture helper records one microphone and a thread turns its
// sound into "recorder:mic-level" events every 50 ms.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "media/capture/capture_client.hpp"

namespace varo::recorder::audio_tracks {

struct MicLevel {
  double rmsDbfs = -90.0;
  double peakDbfs = -90.0;
  bool audible = false;
  bool running = true;
  nlohmann::ordered_json to_json() const;
};

// The levels of 16-bit little-endian samples (both channels as one sequence; an odd byte ignored).
MicLevel levels_of(std::span<const std::uint8_t> pcm);
// -90, -90, not audible, not running.
MicLevel final_level();

// The body of the thread "varo-mic-test": events until the stop flag is set or the helper ends,
// then the helper stopped and the final event.
void mic_test_loop(media::capture::HelperStream run, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace varo::recorder::audio_tracks
