#pragma once
// The capability report of "--probe": one JSON document on standard output.

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::capture {

struct EncoderInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string identity;
};

struct AdapterInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t luid_high = 0, luid_low = 0;
  std::vector<EncoderInfo> hardware_h264;
};

struct Capabilities {
  std::string platform_build;
  bool video_capture = false;
  bool capture_border_control = false;
  bool process_audio = false;
  bool process_audio_exclusion = false;
  bool system_audio = false;
  std::vector<AdapterInfo> adapters;
};

std::string CapabilitiesJson(const Capabilities& caps);

// Kernel release "6.1.0-18-amd64" as the kernel's own version code (major<<16 | minor<<8 | patch).
std::string KernelBuildNumber(const std::string& release);

// Graphics adapters: the DRM render nodes, in their numbering order.
std::vector<AdapterInfo> EnumerateAdapters();

// Builds and writes the report; throws GateFailure for the entry point.
void WriteCapabilities();

}  // namespace lumo::capture
