#pragma once
// Captured frames and what every capture path does to them before use: the display's
// colour state, the owned copy with HDR content tone-mapped to 8-bit SDR, and the size at
// which the content is really shown.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"
#include "platform/x11/grab.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture {

// Values follow the DXGI format numbers the parent and the reports use.
enum class PixelFormat : std::int32_t { Bgra8 = 87, Rgba16Float = 10 };

struct FrameImage {
  PixelFormat format = PixelFormat::Bgra8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
  std::vector<std::uint8_t> pixels;

  static FrameImage Bgra(std::uint32_t w, std::uint32_t h) {
    FrameImage f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.pixels.assign(static_cast<std::size_t>(f.stride) * h, 0);
    return f;
  }
};
using Bgra8Image = FrameImage;

// One conditioned frame shared read-only by everything that consumes it.
struct CaptureInput {
  std::shared_ptr<const FrameImage> image;  // always B8G8R8A8
  std::int32_t color_space = 0;             // RGB full range, gamma 2.2, BT.709
  std::uint32_t width = 0;                  // visible content size
  std::uint32_t height = 0;
  std::uint32_t presentation_width = 0;
  std::uint32_t presentation_height = 0;
  std::int64_t timestamp = 0;  // monotonic, 100-ns units
};

struct DisplayColorInfo {
  bool hdr = false;
  float sdr_white_nits = 80.0f;
  float peak_nits = 80.0f;
};

// What a display reports about its colour: HDR signalling, maximum luminance and the
// user's SDR white level (in the 1/1000-of-80-nits unit; 0 when unknown).
struct OutputColorReport {
  bool hdr = false;
  float max_luminance = 0.0f;
  std::uint32_t sdr_white_level = 0;
};

DisplayColorInfo MakeDisplayColorInfo(const OutputColorReport& report);

class DisplayColorTracker {
 public:
  // `monitor_of` finds the target's current monitor (0 when none); `report_for` asks that
  // monitor's colour state (nullopt when no output matches); `generation` changes whenever
  // the display configuration changes, so an unchanged one keeps the cached answer.
  struct Source {
    std::function<std::uint64_t()> monitor_of;
    std::function<std::optional<OutputColorReport>(std::uint64_t)> report_for;
    std::function<std::uint64_t()> generation;
  };
  explicit DisplayColorTracker(Source source) : source_(std::move(source)) {}
  DisplayColorInfo Query();

 private:
  Source source_;
  bool cached_ = false;
  std::uint64_t monitor_ = 0;
  std::uint64_t generation_ = 0;
  DisplayColorInfo info_;
};

// X11 has no HDR output signalling; its displays answer "SDR".
DisplayColorTracker::Source X11ColorSource();

class FrameConditioner {
 public:
  // Copies the captured frame into an owned image; HDR frames (linear scRGB half floats)
  // are tone-mapped from the display's peak to its SDR white level and encoded as sRGB.
  Outcome<std::shared_ptr<const FrameImage>> Condition(const FrameImage& captured, const DisplayColorInfo& info);
  // The same for a frame the caller gives up: an SDR frame is taken over without a copy.
  Outcome<std::shared_ptr<const FrameImage>> Condition(FrameImage&& captured, const DisplayColorInfo& info);
};

// One active display path as the presentation query sees it.
struct DisplayPath {
  bool target_available = true;
  bool stretched = false;
  std::uint32_t source_width = 0, source_height = 0;  // the desktop area the path shows
  std::uint32_t active_width = 0, active_height = 0;  // the panel's active size
  std::int32_t rotation = 0;                          // degrees: 0, 90, 180, 270
};

// The size at which `content` is shown, given the paths that show its monitor.
std::pair<std::uint32_t, std::uint32_t> PresentationFromPaths(const std::vector<DisplayPath>& paths,
                                                              std::uint32_t content_w, std::uint32_t content_h);

class PresentationSizeTracker {
 public:
  struct Source {
    // The target's monitor and whether the target fills it (always true for displays).
    std::function<std::optional<std::pair<std::uint64_t, bool>>()> monitor;
    std::function<std::vector<DisplayPath>(std::uint64_t)> paths;
  };
  explicit PresentationSizeTracker(Source source) : source_(std::move(source)) {}
  std::pair<std::uint32_t, std::uint32_t> Query(std::uint32_t content_w, std::uint32_t content_h, bool refresh);

 private:
  Source source_;
  std::optional<std::uint64_t> monitor_;
  std::pair<std::uint32_t, std::uint32_t> content_{0, 0};
  std::pair<std::uint32_t, std::uint32_t> presentation_{0, 0};
};

// Presentation-size source for a capture target on this X display.
PresentationSizeTracker::Source X11PresentationSource(varo::platform::x11::Connection& display, TargetKind kind,
                                                      std::uint64_t source);

// An owned, opaque B8G8R8A8 copy of a grab.
FrameImage CopyOpaque(const varo::platform::x11::GrabbedPixels& grab);
// The X11 icon of a window as an image.
FrameImage IconImage(const varo::platform::x11::Icon& icon);

float HalfToFloat(std::uint16_t h);
std::uint16_t FloatToHalf(float f);

}  // namespace lumo::capture
