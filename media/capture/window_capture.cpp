#include "media/capture/window_capture.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/text.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace varo::media::capture::window_capture {
namespace x11 = platform::x11;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::window_capture";
constexpr std::uint32_t kMaxFailures = 20;

Result<std::shared_ptr<x11::Connection>> connect() {
  auto c = x11::Connection::open();
  if (!c) return fail(c.error());
  return std::move(*c);
}

std::optional<x11::Monitor> find_monitor(x11::Connection& c, const std::string& name) {
  auto mons = x11::list_monitors(c);
  if (!mons) return std::nullopt;
  for (auto& m : *mons)
    if (text::ascii_lower(m.name) == text::ascii_lower(name)) return m;
  return std::nullopt;
}

void log_error(const std::string& msg) { applog::log("error", applog::short_target(kModule), msg); }

}  // namespace

Result<std::unique_ptr<WindowCapture>> open_window(std::uint32_t window, std::uint32_t fps, std::uint32_t out_width,
                                                   std::uint32_t out_height) {
  auto conn = VARO_TRY(connect());
  if (window == 0 || x11::window_state(*conn, window) == x11::WindowState::Gone) return fail("目标窗口不存在或已关闭");
  std::unique_ptr<x11::WindowPixmap> pixmap;
  std::optional<std::pair<int, int>> size;
  if (conn->has_composite()) {
    auto pix = x11::WindowPixmap::open(conn, window);
    if (!pix) return fail(fmt::format("该窗口不支持采集：{}（窗口属性：id=0x{:08x}）", pix.error(), window));
    pixmap = std::move(*pix);
    size = x11::window_size(*conn, window);
  } else {
    applog::log(
        "info", applog::short_target(kModule),
        fmt::format(
            "X 显示服务器没有 Composite 扩展：窗口 0x{:08x} 只能按它在屏幕上的区域采集，挡在它上面的窗口也会被采进去",
            window));
    if (auto r = x11::window_rect_on_root(*conn, window))
      size = std::make_pair(static_cast<int>(r->width), static_cast<int>(r->height));
  }
  if (!size) return fail("目标窗口不存在或已关闭");
  if (size->first < 1 || size->second < 1)
    return fail(fmt::format("采集目标尺寸异常：{}×{}", size->first, size->second));
  auto cap = std::make_unique<WindowCapture>();
  cap->target = CaptureTarget{true, window, {}};
  cap->conn = conn;
  cap->grabber = std::make_unique<x11::Grabber>(conn);
  cap->pixmap = std::move(pixmap);
  cap->out_width = out_width;
  cap->out_height = out_height;
  cap->fps = fps;
  cap->content_width = size->first;
  cap->content_height = size->second;
  return cap;
}

Result<std::unique_ptr<WindowCapture>> open_monitor(const std::string& device_name, std::uint32_t fps,
                                                    std::uint32_t out_width, std::uint32_t out_height) {
  auto conn = VARO_TRY(connect());
  auto m = find_monitor(*conn, device_name);
  if (!m) return fail(fmt::format("找不到显示器「{}」（可能已断开或显示拓扑已变化）", device_name));
  if (m->width < 1 || m->height < 1) return fail(fmt::format("采集目标尺寸异常：{}×{}", m->width, m->height));
  auto cap = std::make_unique<WindowCapture>();
  cap->target = CaptureTarget{false, 0, m->name};
  cap->conn = conn;
  cap->grabber = std::make_unique<x11::Grabber>(conn);
  cap->monitor_x = m->x;
  cap->monitor_y = m->y;
  cap->out_width = out_width;
  cap->out_height = out_height;
  cap->fps = fps;
  cap->content_width = static_cast<std::int32_t>(m->width);
  cap->content_height = static_cast<std::int32_t>(m->height);
  // The X server draws no pointer into grabs; the monitor path of the desktop capture paints it.
  cap->cursor_included = false;
  return cap;
}

Result<FrameStep> next_frame(WindowCapture& cap, bool /*cpu_output*/) {
  if (cap.conn->broken()) {
    log_error("[share] 窗口采集取帧失败（X 连接已断开）：设备或采集会话已失效，重建采集会话");
    return FrameStep::AccessLost;
  }
  std::uint32_t drawable = 0;
  int ox = 0, oy = 0;
  if (cap.target.is_window) {
    auto st = x11::window_state(*cap.conn, cap.target.window);
    if (st == x11::WindowState::Gone) {
      if (cap.conn->broken()) return FrameStep::AccessLost;
      return fail("窗口已关闭");
    }
    // An iconified or hidden window delivers nothing until it is shown again.
    if (st == x11::WindowState::Unmapped) return FrameStep::NoNewFrame;
    std::optional<std::pair<int, int>> size;
    if (cap.pixmap) {
      size = x11::window_size(*cap.conn, cap.target.window);
    } else if (const auto r = x11::window_rect_on_root(*cap.conn, cap.target.window)) {
      // Without Composite only the screen's area of the window can be had.
      size = std::make_pair(static_cast<int>(r->width), static_cast<int>(r->height));
      ox = r->x;
      oy = r->y;
    }
    if (!size) return fail("窗口已关闭");
    if (size->first > 0 && size->second > 0 &&
        (size->first != cap.content_width || size->second != cap.content_height)) {
      cap.content_width = size->first;
      cap.content_height = size->second;
      cap.converter.reset();
      if (cap.pixmap)
        if (auto r = cap.pixmap->refresh(); !r) return fail(fmt::format("重建帧池失败：{}", r.error()));
    }
    drawable = cap.pixmap ? cap.pixmap->pixmap() : cap.conn->root();
  } else {
    const auto now = std::chrono::steady_clock::now();
    if (now >= cap.next_monitor_check) {
      cap.next_monitor_check = now + 500ms;
      auto m = find_monitor(*cap.conn, cap.target.monitor_name);
      if (!m) return fail("显示器已断开");
      cap.monitor_x = m->x;
      cap.monitor_y = m->y;
      const auto width = static_cast<std::int32_t>(m->width), height = static_cast<std::int32_t>(m->height);
      if (width != cap.content_width || height != cap.content_height) {
        cap.content_width = width;
        cap.content_height = height;
        cap.converter.reset();
      }
    }
    drawable = cap.conn->root();
    ox = cap.monitor_x;
    oy = cap.monitor_y;
  }
  const auto start = std::chrono::steady_clock::now();
  Result<x11::GrabbedPixels> img = fail("");
  while (true) {
    const auto w = static_cast<std::uint32_t>(cap.content_width), h = static_cast<std::uint32_t>(cap.content_height);
    img = drawable == cap.conn->root() ? cap.grabber->grab_root_area(x11::Rect{ox, oy, w, h})
                                       : cap.grabber->grab(drawable, ox, oy, w, h);
    if (img) break;
    if (cap.conn->broken()) {
      log_error("[share] 窗口采集取帧失败（X 连接已断开）：设备或采集会话已失效，重建采集会话");
      return FrameStep::AccessLost;
    }
    if (cap.target.is_window) {
      auto st = x11::window_state(*cap.conn, cap.target.window);
      if (st == x11::WindowState::Gone) return fail("窗口已关闭");
      if (st == x11::WindowState::Unmapped) return FrameStep::NoNewFrame;
      // The pixmap goes stale when the window is re-mapped or resized between two looks.
      if (cap.pixmap)
        if (auto r = cap.pixmap->refresh(); r) drawable = *r;
    }
    if (++cap.consecutive_failures >= kMaxFailures) {
      std::string msg = fmt::format("窗口采集连续 {} 次取帧返回错误（{}）", kMaxFailures, img.error());
      log_error("[share] " + msg);
      return fail(msg);
    }
    std::this_thread::sleep_for(5ms);
  }
  cap.consecutive_failures = 0;
  if (static_cast<std::int32_t>(img->width) != cap.content_width ||
      static_cast<std::int32_t>(img->height) != cap.content_height)
    cap.converter.reset();
  if (!cap.converter || cap.converter->input_width() != static_cast<std::uint32_t>(img->width) ||
      cap.converter->input_height() != static_cast<std::uint32_t>(img->height))
    cap.converter =
        VARO_TRY(gpu_convert::Nv12Converter::create(img->width, img->height, cap.out_width, cap.out_height, cap.fps));
  VARO_TRY(cap.converter->convert_to_bytes(img->data, img->stride));
  cap.last_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return FrameStep::NewFrame;
}

Status rebuild(WindowCapture& cap) {
  auto fresh = cap.target.is_window ? open_window(cap.target.window, cap.fps, cap.out_width, cap.out_height)
                                    : open_monitor(cap.target.monitor_name, cap.fps, cap.out_width, cap.out_height);
  if (!fresh) return fail(fresh.error());
  cap = std::move(**fresh);
  return {};
}

}  // namespace varo::media::capture::window_capture
