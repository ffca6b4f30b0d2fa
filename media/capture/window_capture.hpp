#pragma once
// In-process capture of one window (X11 Composite: the window's off-screen pixmap) or of one
// monitor found by its name (the fallback when the desktop capture cannot be opened).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/capture/gpu_convert.hpp"
#include "platform/x11/grab.hpp"

namespace varo::media::capture::window_capture {

using desktop_capture::FrameStep;

// The system here has no capture border, so nothing is ever asked.
enum class BorderAccessState { Unsupported, Pending, Allowed, Denied, Failed, TimedOut };

struct CaptureTarget {
  bool is_window = true;
  std::uint32_t window = 0;  // X window id
  std::string monitor_name;  // for a monitor
};

struct WindowCapture {
  CaptureTarget target;
  std::shared_ptr<platform::x11::Connection> conn;
  std::unique_ptr<platform::x11::Grabber> grabber;
  std::unique_ptr<platform::x11::WindowPixmap> pixmap;  // window targets; none without Composite
  std::int32_t monitor_x = 0, monitor_y = 0;            // monitor targets
  std::uint32_t out_width = 0, out_height = 0, fps = 0;
  std::int32_t content_width = 0, content_height = 0;
  std::uint32_t consecutive_failures = 0;
  std::unique_ptr<gpu_convert::Nv12Converter> converter;
  double last_frame_ms = 0;
  BorderAccessState border = BorderAccessState::Unsupported;
  bool cursor_included = false;  // Composite pixmaps hold no pointer
  bool interval_applied = true;  // frames are only fetched at the caller's pace
  std::chrono::steady_clock::time_point next_monitor_check{};
};

Result<std::unique_ptr<WindowCapture>> open_window(std::uint32_t window, std::uint32_t fps, std::uint32_t out_width,
                                                   std::uint32_t out_height);
Result<std::unique_ptr<WindowCapture>> open_monitor(const std::string& device_name, std::uint32_t fps,
                                                    std::uint32_t out_width, std::uint32_t out_height);
Result<FrameStep> next_frame(WindowCapture& cap, bool cpu_output);
Status rebuild(WindowCapture& cap);

}  // namespace varo::media::capture::window_capture
