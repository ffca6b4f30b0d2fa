#pragma once
// The one-shot listings (displays and windows; microphones) and the checks that a target
// named on a command line is still the one that was listed.

#include <cstdint>
#include <string>
#include <vector>

#include "capture_helper/protocol/failure.hpp"
#include "core/result.hpp"

namespace varo::platform::x11 {
class Connection;
}

namespace lumo::capture {

struct CaptureSource {
  int kind = 0;  // 0 window, 1 display
  std::uint64_t source_id = 0;
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
  std::string title;
  bool primary = false;
};

// Stable order: displays (primary first) before windows, then by title bytes.
void SortSources(std::vector<CaptureSource>& sources);
std::string SourcesJson(const std::vector<CaptureSource>& sources);

struct MicrophoneDevice {
  std::string id;
  std::string label;
};
std::string MicrophonesJson(const std::vector<MicrophoneDevice>& devices);

// The source list as JSON, or the reason it could not be read (one line).
varo::Result<std::string> SourcesListing(varo::platform::x11::Connection& display);

// The modes' bodies; the process exit code.
int ListSources();
int ListMicrophones();

HRESULT VerifyMonitor(varo::platform::x11::Connection& display, std::uint64_t monitor);
HRESULT VerifyWindowIdentity(varo::platform::x11::Connection& display, std::uint64_t window, std::uint64_t pid,
                             std::uint64_t creation_time);

}  // namespace lumo::capture
