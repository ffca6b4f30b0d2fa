#pragma once
// The capability record of "--probe": one struct for both sides of that JSON document, the
// helper that writes it and the application that reads it. Header-only and free of any other
// part of the code base, like the record framing.

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::capability {

struct Encoder {
  std::uint32_t index = 0;  // "index"
  std::string name;         // "name"
  std::string identity;     // "identity"
};

struct Adapter {
  std::uint32_t index = 0;             // "index"
  std::string name;                    // "name"
  std::string identity;                // "identity": "0x%08x:0x%08x" of the adapter's LUID
  std::vector<Encoder> hardware_h264;  // "hardwareH264"
};

// The document's fields in its order.
struct Capabilities {
  std::uint32_t protocol = 0;            // "protocol"
  std::string platform;                  // "platform"
  std::string platform_build;            // "platformBuild"
  bool video_capture = false;            // "videoCapture"
  bool capture_border_control = false;   // "captureBorderControl"
  bool microphone = false;               // "microphone"
  bool software_vp8 = false;             // "softwareVP8"
  bool process_audio = false;            // "processAudio"
  bool process_audio_exclusion = false;  // "processAudioExclusion"
  bool system_audio = false;             // "systemAudio"
  std::vector<Adapter> adapters;         // "adapters"
};

}  // namespace lumo::capability
