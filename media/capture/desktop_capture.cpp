/*
 * Captures one X11 monitor as NV12 frames of a fixed output size, with the pointer drawn in. A
 * session is opened from an index in the server's monitor list, and each step then refreshes
 * geometry and cursor, grabs the monitor's area, converts it and draws the pointer onto the
 * converted bytes. All state between steps lives in the session object, including a converter that
 * is created on the first frame and again after a size change. When the connection or the monitor
 * is gone, a step reports lost access as a normal result, not as an error. Rebuilding then finds
 * the monitor by name and replaces the whole session.
 */
#include "media/capture/desktop_capture.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/text.hpp"
#include "platform/x11/monitors.hpp"

namespace varo::media::capture::desktop_capture {
namespace x11 = platform::x11;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::desktop_capture";
// A monitor's geometry is looked up again this often, so a mode change is absorbed without a rebuild.
constexpr auto kGeometryInterval = 500ms;

Result<std::shared_ptr<x11::Connection>> connect() {
  auto c = x11::Connection::open();
  if (!c) return fail(c.error());
  return std::move(*c);
}

std::string describe_open_failure(const std::string& textv, const std::string& label, std::size_t count,
                                  const std::string& adapter) {
  std::string out = fmt::format("{}（请求的是 {}，本机共 {} 个显示输出", textv, label, count);
  if (!adapter.empty()) out += fmt::format("；显卡：{}", adapter);
  out += "）";
  return out;
}

}  // namespace

std::string adapter_description(x11::Connection& c) {
  std::string v = c.vendor();
  return v.empty() ? "（未知适配器）" : v;
}

// Opens a connection of its own for the listing, so it also works when a session's connection is
// broken, which is when rebuild needs it.
Result<std::vector<DisplayOutput>> enumerate_outputs() {
  auto conn = VARO_TRY(connect());
  auto mons = x11::list_monitors(*conn);
  if (!mons) return fail(fmt::format("读取输出描述失败：{}", mons.error()));
  std::vector<DisplayOutput> out;
  std::string adapter = adapter_description(*conn);
  for (auto& m : *mons) {
    // The index is the list size before the push, so it runs 0, 1, 2 in server order and matches
    // the position that open() looks up. A monitor at the origin counts as primary even if the
    // server does not mark it so.
    out.push_back(DisplayOutput{static_cast<std::uint32_t>(out.size()), m.name, adapter,
                                static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height),
                                m.primary || (m.x == 0 && m.y == 0)});
  }
  return out;
}

// Makes a session without grabbing anything: the converter is left empty for the first next_frame
// to create. Fails if the index is out of range, the monitors can't be read or the chosen one has
// a zero side.
Result<std::unique_ptr<DesktopCapture>> open(std::uint32_t output_index, std::uint32_t fps, std::uint32_t out_width,
                                             std::uint32_t out_height) {
  auto conn = VARO_TRY(connect());
  std::string adapter = adapter_description(*conn);
  auto mons = x11::list_monitors(*conn);
  std::size_t count = mons ? mons->size() : 0;
  // A failed listing leaves count at 0 and ends here too, so the list is dereferenced below only
  // when it exists and holds the index. With 2 monitors, index 2 is refused.
  if (!mons || output_index >= count)
    return fail(describe_open_failure(
        fmt::format("找不到第 {} 个显示输出（本机共 {} 个，拓扑可能已变化）", output_index, count), "请求的输出", count,
        adapter));
  const x11::Monitor& m = (*mons)[output_index];
  if (m.width == 0 || m.height == 0)
    return fail(describe_open_failure(fmt::format("建立桌面复制会话失败：显示输出尺寸为 {}×{}", m.width, m.height),
                                      m.name, count, adapter));
  auto cap = std::make_unique<DesktopCapture>();
  cap->conn = conn;
  cap->grabber = std::make_unique<x11::Grabber>(conn);
  cap->output_index = output_index;
  cap->device_name = m.name;
  cap->desktop_x = m.x;
  cap->desktop_y = m.y;
  cap->desktop_width = static_cast<std::int32_t>(m.width);
  cap->desktop_height = static_cast<std::int32_t>(m.height);
  cap->out_width = out_width;
  cap->out_height = out_height;
  cap->fps = fps;
  // The geometry was read just now, so the first repeat lookup waits one full interval.
  cap->next_geometry_check = std::chrono::steady_clock::now() + kGeometryInterval;
  applog::log("info", applog::short_target(kModule),
              fmt::format("显示器采集已建立：适配器「{}」索引 {}，复制表面 {}×{}（{}）", adapter, output_index, m.width,
                          m.height, conn->has_shm() ? "MIT-SHM" : "GetImage"));
  return cap;
}

// Rewrites each 32-bit ARGB value as four bytes in B, G, R, A order, rows packed without padding.
PointerShape shape_from_cursor(const x11::CursorImage& ci) {
  PointerShape s;
  s.kind = PointerKind::Color;
  s.width = ci.width;
  s.height = ci.height;
  s.pitch = s.width * 4;
  s.hotspot_x = ci.xhot;
  s.hotspot_y = ci.yhot;
  s.bytes.resize(static_cast<std::size_t>(s.pitch) * s.height);
  // Bounded by both the pixels supplied and the declared size. If fewer pixels arrive, the
  // remaining bytes keep the zeros from resize and so stay fully transparent.
  const std::size_t n = std::min<std::size_t>(ci.argb.size(), static_cast<std::size_t>(s.width) * s.height);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v = ci.argb[i];
    std::uint32_t a = v >> 24, r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
    // XFixes hands out premultiplied colour; the blend below expects straight alpha.
    if (a != 0 && a != 255) {
      // With alpha 128, a stored red of 64 becomes 64 * 255 / 128 = 127. The cap at 255 keeps a
      // channel larger than its alpha from wrapping when it is cut to a byte.
      r = std::min<std::uint32_t>(255, r * 255 / a);
      g = std::min<std::uint32_t>(255, g * 255 / a);
      b = std::min<std::uint32_t>(255, b * 255 / a);
    }
    std::uint8_t* d = &s.bytes[i * 4];
    d[0] = static_cast<std::uint8_t>(b);
    d[1] = static_cast<std::uint8_t>(g);
    d[2] = static_cast<std::uint8_t>(r);
    d[3] = static_cast<std::uint8_t>(a);
  }
  return s;
}

void composite_pointer(std::span<std::uint8_t> patch, std::uint32_t w, std::uint32_t h, const PointerShape* shape,
                       bool visible, std::int32_t rel_x, std::int32_t rel_y) {
  if (!shape || !visible || w == 0 || h == 0 || shape->bytes.empty()) return;
  // The pixel index below relies on this size check plus the per-pixel range test.
  if (patch.size() < static_cast<std::size_t>(w) * h * 4) return;
  const auto& sb = shape->bytes;
  // A monochrome shape stacks two masks of equal size, AND above XOR, so its visible height is
  // half the stored one.
  const std::uint32_t rows = shape->kind == PointerKind::Monochrome ? shape->height / 2 : shape->height;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < shape->width; ++c) {
      // Computed in 64 bits so that a position left of or above the patch stays negative and is
      // skipped, where unsigned arithmetic would wrap.
      const std::int64_t tx = static_cast<std::int64_t>(rel_x) + c - shape->hotspot_x;
      const std::int64_t ty = static_cast<std::int64_t>(rel_y) + r - shape->hotspot_y;
      if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
      std::uint8_t* t = &patch[(static_cast<std::size_t>(ty) * w + static_cast<std::size_t>(tx)) * 4];
      if (shape->kind == PointerKind::Monochrome) {
        // One bit per pixel, leftmost in the high bit. For width 32, pitch 4 and stored height 32,
        // column 10 of row 0 is bit 5 of byte 1, and its XOR bit is in byte 1 + 16 * 4 = 65.
        const std::size_t and_i = static_cast<std::size_t>(r) * shape->pitch + c / 8;
        const std::size_t xor_i = and_i + static_cast<std::size_t>(shape->height / 2) * shape->pitch;
        if (xor_i >= sb.size()) continue;
        const int bit = 7 - static_cast<int>(c % 8);
        const bool a = (sb[and_i] >> bit) & 1, x = (sb[xor_i] >> bit) & 1;
        // Both bits set invert the screen, both clear give black, and XOR alone gives white. AND
        // alone matches no branch and leaves the pixel as it was.
        if (a && x) {
          for (int k = 0; k < 3; ++k) t[k] = static_cast<std::uint8_t>(~t[k]);
        } else if (!a && !x) {
          t[0] = t[1] = t[2] = 0;
          t[3] = 255;
        } else if (!a && x) {
          t[0] = t[1] = t[2] = t[3] = 255;
        }
        continue;
      }
      const std::size_t si = static_cast<std::size_t>(r) * shape->pitch + static_cast<std::size_t>(c) * 4;
      if (si + 4 > sb.size()) continue;
      const std::uint8_t* s = &sb[si];
      if (shape->kind == PointerKind::Color) {
        const unsigned A = s[3];
        if (A == 0) continue;
        // Straight-alpha blend: white at alpha 128 over black gives 255 * 128 / 255 = 128.
        for (int k = 0; k < 3; ++k) t[k] = static_cast<std::uint8_t>((s[k] * A + t[k] * (255 - A)) / 255);
        t[3] = 255;
      } else {
        // Masked colour uses the fourth byte as a switch, not as opacity: nonzero XORs the colour
        // with the screen, zero replaces the screen pixel.
        if (s[3] != 0) {
          for (int k = 0; k < 3; ++k) t[k] ^= s[k];
        } else {
          for (int k = 0; k < 3; ++k) t[k] = s[k];
        }
      }
    }
  }
}

bool make_pointer_patch(const x11::GrabbedPixels& img, const PointerShape& shape, std::int32_t px, std::int32_t py,
                        pointer_nv12::PointerPatch& patch) {
  const std::uint32_t eff_h = shape.kind == PointerKind::Monochrome ? shape.height / 2 : shape.height;
  if (shape.bytes.empty() || shape.width == 0 || eff_h == 0) return false;
  // The hotspot is the pixel that sits at the pointer position, so the shape's corner lies that
  // far up and left, possibly off the image. For a pointer at x = 3, hotspot 8 and width 32, the
  // corner is -5 and the clipped patch spans columns 0 to 27, exclusive.
  const std::int32_t x0 = px - shape.hotspot_x, y0 = py - shape.hotspot_y;
  const std::int32_t left = std::max(x0, 0), top = std::max(y0, 0);
  const std::int32_t right =
      std::min<std::int32_t>(x0 + static_cast<std::int32_t>(shape.width), static_cast<std::int32_t>(img.width));
  const std::int32_t bottom =
      std::min<std::int32_t>(y0 + static_cast<std::int32_t>(eff_h), static_cast<std::int32_t>(img.height));
  if (right - left <= 0 || bottom - top <= 0) return false;
  patch.x = left;
  patch.y = top;
  patch.width = static_cast<std::uint32_t>(right - left);
  patch.height = static_cast<std::uint32_t>(bottom - top);
  patch.pixels.resize(static_cast<std::size_t>(patch.width) * patch.height * 4);
  // Copied row by row because the image's stride may be larger than a row, while the patch is
  // tightly packed.
  for (std::uint32_t r = 0; r < patch.height; ++r)
    std::memcpy(&patch.pixels[static_cast<std::size_t>(r) * patch.width * 4],
                img.data + static_cast<std::size_t>(top + static_cast<std::int32_t>(r)) * img.stride +
                    static_cast<std::size_t>(left) * 4,
                static_cast<std::size_t>(patch.width) * 4);
  // The position is passed relative to the clipped corner, and the compositor subtracts the
  // hotspot again. In the example above, shape columns 0 to 4 land at negative positions and are
  // skipped, and column 5 lands on patch column 0.
  composite_pointer(patch.pixels, patch.width, patch.height, &shape, true, px - left, py - top);
  return true;
}

Result<FrameStep> next_frame(DesktopCapture& cap, bool /*cpu_output*/) {
  const auto start = std::chrono::steady_clock::now();
  auto lost = [&](std::string_view why) {
    applog::log("error", applog::short_target(kModule),
                fmt::format("[share] 桌面复制取帧失败（{}）：设备或复制会话已失效，重建采集会话后继续", why));
    return FrameStep::AccessLost;
  };
  if (cap.conn->broken()) return lost("X 连接已断开");
  // Runs before the cursor and the grab because both use the monitor's origin. A monitor that only
  // moved keeps its converter.
  if (start >= cap.next_geometry_check) {
    cap.next_geometry_check = start + kGeometryInterval;
    auto mons = x11::list_monitors(*cap.conn);
    if (!mons) return lost("显示器列表读取失败");
    // Matched by name, ignoring ASCII case, since the position in the list can change while the
    // session runs.
    auto it = std::find_if(mons->begin(), mons->end(), [&](const x11::Monitor& m) {
      return text::ascii_lower(m.name) == text::ascii_lower(cap.device_name);
    });
    if (it == mons->end() || it->width == 0 || it->height == 0) return lost("显示输出已不在");
    cap.desktop_x = it->x;
    cap.desktop_y = it->y;
    const auto width = static_cast<std::int32_t>(it->width), height = static_cast<std::int32_t>(it->height);
    if (width != cap.desktop_width || height != cap.desktop_height) {
      // A mode change: the converter follows the new size on this very frame.
      cap.desktop_width = width;
      cap.desktop_height = height;
      cap.converter.reset();
    }
  }
  // If no cursor image comes back, the last shape, position and visibility stay in use.
  if (auto ci = x11::cursor_image(*cap.conn)) {
    cap.pointer_visible = true;
    cap.pointer_x = ci->x - cap.desktop_x;
    cap.pointer_y = ci->y - cap.desktop_y;
    // The shape is converted again only when the serial changes. The test for an empty shape is
    // needed because the stored serial starts at 0, which alone can't tell that nothing was loaded
    // yet.
    if (!cap.pointer_shape || ci->serial != cap.pointer_serial) {
      cap.pointer_shape = shape_from_cursor(*ci);
      cap.pointer_serial = ci->serial;
    }
  }
  auto img =
      cap.grabber->grab(cap.conn->root(), cap.desktop_x, cap.desktop_y, static_cast<std::uint32_t>(cap.desktop_width),
                        static_cast<std::uint32_t>(cap.desktop_height));
  if (!img) {
    // A grab can fail because the connection broke after the check at the top. That counts as lost
    // access, while other grab failures are returned as errors.
    if (cap.conn->broken()) return lost("X 连接已断开");
    return fail(fmt::format("取帧失败：{}", img.error()));
  }
  // Covers the first frame and any size change. Only the input size follows the monitor; the
  // output size stays as given to open().
  if (!cap.converter || cap.converter->input_width() != static_cast<std::uint32_t>(cap.desktop_width) ||
      cap.converter->input_height() != static_cast<std::uint32_t>(cap.desktop_height)) {
    cap.converter = VARO_TRY(gpu_convert::Nv12Converter::create(static_cast<std::uint32_t>(cap.desktop_width),
                                                                static_cast<std::uint32_t>(cap.desktop_height),
                                                                cap.out_width, cap.out_height, cap.fps));
  }
  // The patch is cut from the BGRA grab, at desktop resolution, so the pointer blends with real
  // screen pixels. It goes onto the NV12 bytes only after conversion, with both sizes passed along
  // to relate desktop to output coordinates.
  bool have_patch = cap.pointer_shape && cap.pointer_visible &&
                    make_pointer_patch(*img, *cap.pointer_shape, cap.pointer_x, cap.pointer_y, cap.patch);
  auto bytes = VARO_TRY(cap.converter->convert_to_bytes(img->data, img->stride));
  if (have_patch)
    pointer_nv12::draw_pointer_nv12(bytes, cap.converter->output_width(), cap.converter->output_height(),
                                    static_cast<std::uint32_t>(cap.desktop_width),
                                    static_cast<std::uint32_t>(cap.desktop_height), cap.patch);
  cap.last_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return FrameStep::NewFrame;
}

bool watches_drawing(const DesktopCapture& cap) { return cap.conn->has_damage(); }

bool drawn_since_last_look(DesktopCapture& cap) {
  // Watched from the first look on: the recordings that poll the screen never ask.
  if (!cap.damage) {
    cap.damage = x11::ScreenDamage::watch(cap.conn);
    return true;
  }
  return cap.damage->changed();
}

// Reopens the same monitor with the same rate and output size. If listing fails or the name is
// missing, the old index is tried.
Status rebuild(DesktopCapture& cap) {
  std::uint32_t index = cap.output_index;
  auto outs = enumerate_outputs();
  if (!outs) {
    applog::log("error", applog::short_target(kModule),
                fmt::format("重建采集时枚举显示器失败（{}），沿用原索引 {}", outs.error(), index));
  } else {
    auto it = std::find_if(outs->begin(), outs->end(), [&](const DisplayOutput& o) {
      return text::ascii_lower(o.device_name) == text::ascii_lower(cap.device_name);
    });
    if (it != outs->end()) {
      index = it->index;
      applog::log(
          "info", applog::short_target(kModule),
          fmt::format("重建现场：桌面 {} 当前 {}×{}，失效前复制表面 {}×{}{}", it->device_name, it->width, it->height,
                      cap.desktop_width, cap.desktop_height,
                      (it->width != cap.desktop_width || it->height != cap.desktop_height) ? "【分辨率已变化】" : ""));
    } else {
      applog::log("error", applog::short_target(kModule),
                  fmt::format("重建采集时已找不到显示器「{}」（可能被拔出），沿用原索引 {}", cap.device_name, index));
    }
  }
  // Opened before the old session is touched: on failure this returns early and the caller's
  // session is unchanged.
  auto fresh = VARO_TRY(open(index, cap.fps, cap.out_width, cap.out_height));
  if (index != cap.output_index)
    applog::log("info", applog::short_target(kModule),
                fmt::format("显示器枚举顺序已变化：重建时由索引 {} 改为 {}（按设备名定位）", cap.output_index, index));
  // Replaces every field, so the converter, cursor shape and damage watch start afresh and the
  // index and name are those just opened.
  cap = std::move(*fresh);
  return {};
}

}  // namespace varo::media::capture::desktop_capture
