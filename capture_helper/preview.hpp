#pragma once
// Still previews (one 24-bit top-down bitmap) and the preview stream (JPEG frames with a
// 12-byte little-endian header) of a window or display, letterboxed on black.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_helper/frame.hpp"
#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

using X11Connection = varo::platform::x11::Connection;
using X11Grabber = varo::platform::x11::Grabber;

inline constexpr std::size_t kBitmapHeaderSize = 54;

// Bytes per bitmap row: 3 per pixel, padded to a multiple of 4.
constexpr std::uint32_t BitmapRowStride(std::uint32_t width) { return ((width * 3 + 3) / 4) * 4; }

// The bitmap header for W x H (height stored negative: rows top to bottom).
std::vector<std::uint8_t> PreviewBitmapHeader(std::uint32_t width, std::uint32_t height);

// Letterboxes 32-bit BGRA pixels into a W x H bitmap (area-averaged scaling, black bars).
HRESULT RenderPreviewBitmapFromPixels(const std::uint8_t* pixels, std::uint32_t source_w, std::uint32_t source_h,
                                      std::uint32_t pitch, std::uint32_t width, std::uint32_t height,
                                      std::vector<std::uint8_t>& out);
inline HRESULT RenderPreviewBitmapFromImage(const FrameImage& image, std::uint32_t width, std::uint32_t height,
                                            std::vector<std::uint8_t>& out) {
  return RenderPreviewBitmapFromPixels(image.pixels.data(), image.width, image.height, image.stride, width, height,
                                       out);
}

// True when any sampled colour byte is above 8 (every 16th byte from the pixel data).
bool HasVisibleContent(const std::vector<std::uint8_t>& bitmap);

// JPEG of the bitmap's pixels (rows of BitmapRowStride bytes), quality 0.72.
HRESULT EncodePreviewJpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out);

// The icon placeholder of a minimised window: its icon (or a plain square) centred on black.
HRESULT RenderPlaceholderPreview(X11Connection& display, std::uint32_t window, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& out);
// Same, from an optional icon image; exposed for tests.
HRESULT RenderPlaceholderFromIcon(const FrameImage* icon, std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint8_t>& out);

HRESULT GrabDisplayPreview(X11Grabber& grabber, std::uint64_t monitor, std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t>& out);
HRESULT GrabWindowPreview(X11Grabber& grabber, std::uint32_t window, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out);

// The still preview of the target named in `args` (its identity checked first), as --preview writes it.
HRESULT PreviewBitmap(const std::shared_ptr<X11Connection>& display, const ProductArguments& args,
                      std::vector<std::uint8_t>& bitmap);

// The modes' bodies.
Outcome<> RunPreview(const ProductArguments& args);
int RunPreviewStream(const ProductArguments& args);

}  // namespace lumo::capture
