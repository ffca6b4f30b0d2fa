#pragma once
// In-process capture of one monitor: X11 shared-memory grabs of a RandR monitor's area, the
// pointer composited from the XFixes cursor image, conversion to NV12 of a fixed output size.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "media/capture/gpu_convert.hpp"
#include "media/capture/pointer_nv12.hpp"
#include "platform/x11/grab.hpp"

namespace varo::media::capture::desktop_capture {

struct DisplayOutput {
  std::uint32_t index = 0;
  std::string device_name;  // the monitor's identity across re-enumerations
  std::string adapter_name;
  std::int32_t width = 0, height = 0;
  bool primary = false;
};

enum class FrameStep { NoNewFrame, NewFrame, AccessLost };

enum class PointerKind { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShape {
  PointerKind kind = PointerKind::Color;
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::int32_t hotspot_x = 0, hotspot_y = 0;
  std::vector<std::uint8_t> bytes;
};

struct DesktopCapture {
  std::shared_ptr<platform::x11::Connection> conn;
  std::unique_ptr<platform::x11::Grabber> grabber;
  std::uint32_t output_index = 0;
  std::string device_name;
  std::int32_t desktop_x = 0, desktop_y = 0;  // the monitor's place on the X screen
  std::int32_t desktop_width = 0, desktop_height = 0;
  std::uint32_t out_width = 0, out_height = 0, fps = 0;
  std::unique_ptr<gpu_convert::Nv12Converter> converter;
  double last_frame_ms = 0;
  bool pointer_visible = false;
  std::int32_t pointer_x = 0, pointer_y = 0;
  std::optional<PointerShape> pointer_shape;
  std::uint32_t pointer_serial = 0;
  pointer_nv12::PointerPatch patch;
  std::chrono::steady_clock::time_point next_geometry_check{};
  // What the server reports drawn on the screen, from the first look at it.
  std::unique_ptr<platform::x11::ScreenDamage> damage;
};

// The display list, numbered from 0 in the server's monitor order.
Result<std::vector<DisplayOutput>> enumerate_outputs();
std::string adapter_description(platform::x11::Connection& c);

Result<std::unique_ptr<DesktopCapture>> open(std::uint32_t output_index, std::uint32_t fps, std::uint32_t out_width,
                                             std::uint32_t out_height);
// One non-blocking capture step. The frame is left in the converter's packed NV12 buffer (this
// platform has no GPU frame, so `cpu_output` false gives the same bytes).
Result<FrameStep> next_frame(DesktopCapture& cap, bool cpu_output);
Status rebuild(DesktopCapture& cap);
// Whether the server tells when the screen is drawn (see `drawn_since_last_look`).
bool watches_drawing(const DesktopCapture& cap);
// Whether anything was drawn on the screen since the last look; true where that is not known. A
// true answer starts a new watch, so a grab made after it counts what is drawn meanwhile as news.
bool drawn_since_last_look(DesktopCapture& cap);

// Composites a pointer shape into a BGRA patch of w × h pixels; (rel_x, rel_y) is the pointer's
// position relative to the patch.
void composite_pointer(std::span<std::uint8_t> patch, std::uint32_t w, std::uint32_t h, const PointerShape* shape,
                       bool visible, std::int32_t rel_x, std::int32_t rel_y);

// The XFixes cursor image as a colour pointer shape (premultiplied alpha undone).
PointerShape shape_from_cursor(const platform::x11::CursorImage& ci);

// Builds the patch of the screen area under the pointer from a grabbed image and composites the
// pointer into it; false when the pointer lies outside the image.
bool make_pointer_patch(const platform::x11::GrabbedPixels& img, const PointerShape& shape, std::int32_t pointer_x,
                        std::int32_t pointer_y, pointer_nv12::PointerPatch& patch);

}  // namespace varo::media::capture::desktop_capture
