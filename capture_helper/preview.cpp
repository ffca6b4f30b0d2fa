#include "capture_helper/preview.hpp"

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "capture_helper/listing.hpp"
#include "core/io.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture {

namespace x11 = varo::platform::x11;

namespace {

const HRESULT kPartialCopy = HresultFromWin32(win32::kPartialCopy);
const HRESULT kInvalidData = HresultFromWin32(win32::kInvalidData);
const HRESULT kNotSupported = HresultFromWin32(win32::kNotSupported);

void PutLe(std::uint8_t* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes everything or reports the error; a pipe may take a large block in pieces.
HRESULT WriteAllTo(int fd, const std::uint8_t* data, std::size_t length) {
  const int error = varo::io::write_all(fd, data, length);
  return error == 0 ? 0 : HresultFromErrno(error);
}

// Grab of a display's area with the pointer drawn in, as the system capture shows it.
std::optional<FrameImage> GrabMonitorImage(X11Grabber& grabber, const x11::Monitor& m, bool pointer) {
  auto grab = grabber.grab_root_area(x11::Rect{m.x, m.y, m.width, m.height});
  if (!grab) return std::nullopt;
  if (pointer)
    if (const auto cursor = x11::cursor_image(grabber.connection())) x11::draw_cursor(*grab, *cursor, m.x, m.y);
  return CopyOpaque(*grab);
}

std::optional<FrameImage> GrabWindowImage(X11Grabber& grabber, std::uint32_t window) {
  auto grab = grabber.grab_window_contents(window);
  if (!grab) return std::nullopt;
  if (const auto rect = x11::window_rect_on_root(grabber.connection(), window))
    if (const auto cursor = x11::cursor_image(grabber.connection())) x11::draw_cursor(*grab, *cursor, rect->x, rect->y);
  return CopyOpaque(*grab);
}

}  // namespace

std::vector<std::uint8_t> PreviewBitmapHeader(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t image = BitmapRowStride(width) * height;
  std::vector<std::uint8_t> h(kBitmapHeaderSize, 0);
  h[0] = 'B';
  h[1] = 'M';
  PutLe(&h[2], static_cast<std::uint32_t>(kBitmapHeaderSize) + image, 4);
  PutLe(&h[10], static_cast<std::uint32_t>(kBitmapHeaderSize), 4);
  PutLe(&h[14], 40, 4);
  PutLe(&h[18], width, 4);
  PutLe(&h[22], static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)), 4);
  PutLe(&h[26], 1, 2);
  PutLe(&h[28], 24, 2);
  PutLe(&h[34], image, 4);
  return h;
}

HRESULT RenderPreviewBitmapFromPixels(const std::uint8_t* pixels, std::uint32_t sw, std::uint32_t sh,
                                      std::uint32_t pitch, std::uint32_t width, std::uint32_t height,
                                      std::vector<std::uint8_t>& out) {
  if (!pixels || sw == 0 || sh == 0 || width == 0 || height == 0 || pitch < 4 * sw) return kEInvalidArg;
  const std::uint32_t stride = BitmapRowStride(width);
  out = PreviewBitmapHeader(width, height);
  out.resize(kBitmapHeaderSize + static_cast<std::size_t>(stride) * height, 0);

  const double scale = std::min(static_cast<double>(height) / sh, static_cast<double>(width) / sw);
  const auto fw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(sw * scale));
  const auto fh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(sh * scale));
  const std::uint32_t left = (width - std::min(fw, width)) / 2, top = (height - std::min(fh, height)) / 2;

  // A source of the target's own size (the game's 1080p window for match recognition, every 2 s)
  // is its own average: copied pixel for pixel, the same bytes at a fraction of the work.
  if (fw == sw && fh == sh) {
    for (std::uint32_t y = 0; y < fh && top + y < height; ++y) {
      const auto* p = pixels + static_cast<std::size_t>(y) * pitch;
      auto* d = out.data() + kBitmapHeaderSize + static_cast<std::size_t>(top + y) * stride +
                static_cast<std::size_t>(left) * 3;
      for (std::uint32_t x = 0; x < fw && left + x < width; ++x, p += 4, d += 3) {
        d[0] = p[0];
        d[1] = p[1];
        d[2] = p[2];
      }
    }
    return 0;
  }
  // Each target pixel averages the source block it covers (at least one source pixel).
  auto span = [](std::uint32_t i, std::uint32_t src, std::uint32_t dst) {
    const auto a = static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * src / dst);
    auto b = static_cast<std::uint32_t>((static_cast<std::uint64_t>(i + 1) * src + dst - 1) / dst);
    b = std::clamp<std::uint32_t>(b, a + 1, src);
    return std::pair{std::min(a, src - 1), b};
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> xs(fw);
  for (std::uint32_t x = 0; x < fw; ++x) xs[x] = span(x, sw, fw);
  for (std::uint32_t y = 0; y < fh && top + y < height; ++y) {
    const auto [y0, y1] = span(y, sh, fh);
    auto* row = out.data() + kBitmapHeaderSize + static_cast<std::size_t>(top + y) * stride;
    for (std::uint32_t x = 0; x < fw && left + x < width; ++x) {
      const auto [x0, x1] = xs[x];
      std::uint32_t sum[3] = {0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const auto* p = pixels + static_cast<std::size_t>(sy) * pitch + static_cast<std::size_t>(x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const std::uint32_t n = (y1 - y0) * (x1 - x0);
      auto* d = row + static_cast<std::size_t>(left + x) * 3;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return 0;
}

bool HasVisibleContent(const std::vector<std::uint8_t>& bitmap) {
  for (std::size_t k = 0; 57 + 16 * k < bitmap.size(); ++k)
    for (std::size_t o = 54; o <= 56; ++o)
      if (bitmap[o + 16 * k] > 8) return true;
  return false;
}

HRESULT EncodePreviewJpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out) {
  out.clear();
  if (!pixels || width == 0 || height == 0) return kEInvalidArg;
  tjhandle handle = tjInitCompress();
  if (!handle) return kEOutOfMemory;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int r = tjCompress2(handle, pixels, static_cast<int>(width), static_cast<int>(BitmapRowStride(width)),
                            static_cast<int>(height), TJPF_BGR, &jpeg, &size, TJSAMP_420, 72, TJFLAG_ACCURATEDCT);
  if (r == 0 && size > 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out.empty() ? kInvalidData : 0;
}

HRESULT RenderPlaceholderFromIcon(const FrameImage* icon, std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0) return kEInvalidArg;
  FrameImage canvas = FrameImage::Bgra(width, height);
  auto put = [&](std::int64_t x, std::int64_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint32_t a) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    auto* d = &canvas.pixels[static_cast<std::size_t>(y) * canvas.stride + static_cast<std::size_t>(x) * 4];
    d[0] = static_cast<std::uint8_t>((b * a + d[0] * (255 - a)) / 255);
    d[1] = static_cast<std::uint8_t>((g * a + d[1] * (255 - a)) / 255);
    d[2] = static_cast<std::uint8_t>((r * a + d[2] * (255 - a)) / 255);
  };
  if (icon && icon->width > 0 && icon->height > 0) {
    const std::int64_t side = std::max<std::int64_t>(16, static_cast<std::int64_t>(height) * 96 / 180);
    const std::int64_t left = (static_cast<std::int64_t>(width) - side) / 2;
    const std::int64_t top = (static_cast<std::int64_t>(height) - side) / 2;
    for (std::int64_t y = 0; y < side; ++y)
      for (std::int64_t x = 0; x < side; ++x) {
        const auto* s = &icon->pixels[static_cast<std::size_t>(y * icon->height / side) * icon->stride +
                                      static_cast<std::size_t>(x * icon->width / side) * 4];
        put(left + x, top + y, s[0], s[1], s[2], s[3]);
      }
  } else {
    const std::int64_t side = std::max<std::int64_t>(16, std::min(width, height) / 3);
    const std::int64_t left = (static_cast<std::int64_t>(width) - side) / 2;
    const std::int64_t top = (static_cast<std::int64_t>(height) - side) / 2;
    for (std::int64_t y = 0; y < side; ++y)
      for (std::int64_t x = 0; x < side; ++x) {
        const bool border = x == 0 || y == 0 || x == side - 1 || y == side - 1;
        const std::uint8_t v = border ? 0 : 255;  // black pen, white brush
        put(left + x, top + y, v, v, v, 255);
      }
  }
  return RenderPreviewBitmapFromImage(canvas, width, height, out);
}

HRESULT RenderPlaceholderPreview(X11Connection& display, std::uint32_t window, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& out) {
  const auto icon = x11::window_icon(display, window);
  if (!icon) return RenderPlaceholderFromIcon(nullptr, width, height, out);
  const FrameImage image = IconImage(*icon);
  return RenderPlaceholderFromIcon(&image, width, height, out);
}

HRESULT GrabDisplayPreview(X11Grabber& grabber, std::uint64_t monitor, std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t>& out) {
  if (monitor == 0) return kEInvalidArg;
  const auto m = x11::find_monitor(grabber.connection(), monitor);
  if (!m) return HresultFromWin32(win32::kInvalidMonitorHandle);
  if (m->width == 0 || m->height == 0) return kInvalidData;
  if (auto img = GrabMonitorImage(grabber, *m, true)) {
    if (RenderPreviewBitmapFromImage(*img, width, height, out) == 0 && HasVisibleContent(out)) return 0;
  }
  // The plain screen copy is taken whether it is dark or not.
  auto img = GrabMonitorImage(grabber, *m, false);
  if (!img) return HresultFromWin32(win32::kGenFailure);
  return RenderPreviewBitmapFromImage(*img, width, height, out);
}

HRESULT GrabWindowPreview(X11Grabber& grabber, std::uint32_t window, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out) {
  auto& display = grabber.connection();
  if (!x11::window_exists(display, window)) return HresultFromWin32(win32::kInvalidWindowHandle);
  const auto rect = x11::window_rect_on_root(display, window);
  if (!rect) return HresultFromWin32(win32::kInvalidWindowHandle);
  if (rect->width == 0 || rect->height == 0) return kInvalidData;
  if (x11::window_minimised(display, window)) return RenderPlaceholderPreview(display, window, width, height, out);
  // The window's own picture only: its area of the screen would show whatever covers it.
  auto img = GrabWindowImage(grabber, window);
  HRESULT r = img ? RenderPreviewBitmapFromImage(*img, width, height, out) : kPartialCopy;
  if (r < 0 || !HasVisibleContent(out)) {
    out.clear();
    return r < 0 ? r : kPartialCopy;
  }
  return 0;
}

namespace {

HRESULT Preview(const ProductArguments& args) {
  auto display = x11::Connection::open();
  if (!display) return kNotSupported;
  std::vector<std::uint8_t> bitmap;
  if (const HRESULT r = PreviewBitmap(*display, args, bitmap); r < 0) return r;
  return WriteAllTo(STDOUT_FILENO, bitmap.data(), bitmap.size());
}

}  // namespace

HRESULT PreviewBitmap(const std::shared_ptr<X11Connection>& display, const ProductArguments& args,
                      std::vector<std::uint8_t>& bitmap) {
  const auto w = args.preview_width, h = args.preview_height;
  if (w < 1 || w > 2048 || h < 1 || h > 2048) return kEInvalidArg;
  X11Grabber grabber(display);
  HRESULT r;
  if (args.target_kind == TargetKind::Display) {
    if ((r = VerifyMonitor(*display, args.source_id)) < 0) return r;
    r = GrabDisplayPreview(grabber, args.source_id, w, h, bitmap);
  } else {
    if ((r = VerifyWindowIdentity(*display, args.source_id, args.pid, args.creation_time)) < 0) return r;
    r = GrabWindowPreview(grabber, static_cast<std::uint32_t>(args.source_id), w, h, bitmap);
  }
  return r;
}

Outcome<> RunPreview(const ProductArguments& args) { return Check(Preview(args), "capture-preview"); }

namespace {

// The stream's capture state, kept across passes and rebuilt after repeated failures.
class PreviewStream {
 public:
  PreviewStream(TargetKind kind, std::uint64_t source) : kind_(kind), source_(source) {}
  bool Start(X11Grabber& grabber, std::uint32_t width, std::uint32_t height) {
    Reset();
    width_ = width;
    height_ = height;
    if (kind_ == TargetKind::Display) {
      if (!x11::find_monitor(grabber.connection(), source_)) return false;
    } else if (!x11::window_exists(grabber.connection(), static_cast<std::uint32_t>(source_))) {
      return false;
    }
    started_ = true;
    return true;
  }
  void Reset() { started_ = false; }
  bool started() const { return started_; }
  bool Grab(X11Grabber& grabber, std::vector<std::uint8_t>& bitmap) {
    if (!started_) return false;
    std::optional<FrameImage> img;
    if (kind_ == TargetKind::Display) {
      if (const auto m = x11::find_monitor(grabber.connection(), source_)) img = GrabMonitorImage(grabber, *m, true);
    } else {
      img = GrabWindowImage(grabber, static_cast<std::uint32_t>(source_));
    }
    if (!img) return false;
    // Grabs are already 8-bit; the conditioner keeps one code path for every capture.
    const auto owned = conditioner_.Condition(std::move(*img), DisplayColorInfo{});
    return owned && RenderPreviewBitmapFromImage(**owned, width_, height_, bitmap) == 0;
  }

 private:
  TargetKind kind_;
  std::uint64_t source_;
  std::uint32_t width_ = 320, height_ = 180;
  bool started_ = false;
  FrameConditioner conditioner_;
};

}  // namespace

int RunPreviewStream(const ProductArguments& args) {
  const auto w = args.preview_width, h = args.preview_height, fps = args.preview_fps;
  if (w < 1 || w > 2048 || h < 1 || h > 2048 || fps < 1 || fps > 30) return 2;
  auto connection = x11::Connection::open();
  const bool is_window = args.target_kind == TargetKind::Window;
  const HRESULT check = !connection ? kNotSupported
                        : is_window ? VerifyWindowIdentity(**connection, args.source_id, args.pid, args.creation_time)
                                    : VerifyMonitor(**connection, args.source_id);
  if (check < 0) return 3;
  auto& display = **connection;
  X11Grabber grabber(*connection);
  if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) return 2;

  const auto period = std::chrono::milliseconds(1000 / fps);
  const std::uint32_t stride = BitmapRowStride(w);
  const auto window = static_cast<std::uint32_t>(args.source_id);
  PreviewStream stream(args.target_kind, args.source_id);
  std::vector<std::uint8_t> bitmap, jpeg;
  int failures = 0;

  auto write_frame = [&]() -> bool {
    std::uint8_t header[12];
    PutLe(header, static_cast<std::uint32_t>(jpeg.size()), 4);
    PutLe(header + 4, w, 4);
    PutLe(header + 8, h, 4);
    return WriteAllTo(STDOUT_FILENO, header, sizeof header) == 0 &&
           WriteAllTo(STDOUT_FILENO, jpeg.data(), jpeg.size()) == 0;
  };

  while (true) {
    const auto pass_start = std::chrono::steady_clock::now();
    if (is_window) {
      if (!x11::window_exists(display, window)) return 3;
      if (x11::window_minimised(display, window)) {
        if (RenderPlaceholderPreview(display, window, w, h, bitmap) == 0 &&
            EncodePreviewJpeg(bitmap.data() + kBitmapHeaderSize, w, h, jpeg) == 0 && !write_frame())
          return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        continue;
      }
    }
    if (!stream.started() && !stream.Start(grabber, w, h)) return 5;
    if (stream.Grab(grabber, bitmap) && bitmap.size() == kBitmapHeaderSize + static_cast<std::size_t>(stride) * h &&
        EncodePreviewJpeg(bitmap.data() + kBitmapHeaderSize, w, h, jpeg) == 0) {
      if (!write_frame()) return 4;
      failures = 0;
    } else if (++failures >= 3) {
      stream.Reset();
      failures = 0;
    }
    const auto spent = std::chrono::steady_clock::now() - pass_start;
    if (spent < period)
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(period - spent));
  }
}

}  // namespace lumo::capture
