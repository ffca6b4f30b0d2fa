#pragma once
// How a session gets its encoded video: the capture helper lumo-capture as a child process (the
// "sidecar"), or the in-process capture with the ffmpeg encoder (the "own capture"). The choice
// follows the request, falls back to the sidecar in automatic mode, and starts the capture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/self_capture_session.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

enum class VideoSourceMode : std::uint8_t { Auto = 0, Sidecar = 1, Self = 2 };
// "self", "selfcapture", "self-capture" → Self; "sidecar" → Sidecar; anything else → Auto
// (after trimming and lower-casing).
VideoSourceMode parse_video_source(std::string_view text);

struct ShareCaptureOptions {
  std::string source_title;
  std::optional<std::string> encoder;  // none: automatic
  std::uint32_t display_index = 0;
  VideoSourceMode video_source = VideoSourceMode::Auto;
  std::optional<std::string> microphone_device;
  std::chrono::milliseconds idle_period{20'000};
  std::chrono::milliseconds watch_tick{2'000};  // how often the no-viewer watchdog looks
  bool pause_when_idle = true;
  bool public_link = false;
  bool microphone = false;
};

// The running video capture; releasing it stops it.
struct SidecarCapture {
  std::unique_ptr<media::capture::HelperStream> run;
};
struct SelfCapture {
  std::unique_ptr<media::capture::self_capture::OwnCaptureHandle> handle;
};
using ShareVideoCapture = std::variant<SidecarCapture, SelfCapture>;

struct StartedCapture {
  ShareVideoCapture capture;
  std::optional<std::string> note;  // why the sidecar was used, when that needs explaining
};

// The windows of the system as the own capture's window lookup needs them.
struct WindowCandidate {
  std::uint64_t handle = 0;
  std::string title;
  std::int64_t width = 0, height = 0;  // 0 × 0 when the size cannot be read
};
class WindowList {
 public:
  virtual ~WindowList() = default;
  // An existing, shown window of that process.
  virtual bool visible_window_of(std::uint64_t handle, std::uint32_t pid) = 0;
  // Shown top-level windows with a non-empty title, of `pid` (every process for 0), in the
  // system's enumeration order.
  virtual std::vector<WindowCandidate> titled_windows_of(std::uint32_t pid) = 0;
  // Minimised (iconified): the system draws no picture of it then.
  virtual bool minimised(std::uint64_t handle) = 0;
};
// The system's list; tests put their own in its place.
WindowList& system_windows();
void set_window_list_for_tests(WindowList* list);

// The stored window when it still is the process's, else the largest matching window (on equal
// areas the one listed later); none when no window matches.
std::optional<WindowCandidate> find_capture_window(WindowList& windows, std::uint64_t stored, std::uint32_t pid,
                                                   const std::string& title);

// The monitor index for a display's device name (ASCII case ignored, white space trimmed); the
// fallback when the name is blank or matches none (logged).
std::uint32_t find_display_by_name(const std::string& name, std::uint32_t fallback);

// Applies the capture options and starts the capture. Blocks until it runs or has failed. An own
// capture starts with `chosen` when given (the encoder this share chose before), else chooses one.
Result<StartedCapture> choose_capture_path(
    const ShareCaptureOptions& options, const std::filesystem::path& helper, const VideoCaptureConfig& config,
    const std::optional<media::capture::self_capture::EncoderChoice>& chosen = std::nullopt);

}  // namespace varo::share
