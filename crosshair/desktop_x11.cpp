#include <mutex>

#include "crosshair/desktop.hpp"
#include "crosshair/foreground.hpp"
#include "platform/x11/active_window.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/shapes.hpp"
#include "platform/x11/windows.hpp"

namespace varo::crosshair {

namespace {

namespace x11 = platform::x11;

class X11Desktop : public Desktop {
 public:
  explicit X11Desktop(std::shared_ptr<x11::Connection> c) : conn_(std::move(c)) {}

  Result<std::optional<DesktopMonitor>> primary_monitor() override {
    std::lock_guard lk(mu_);
    auto* c = connection();
    if (!c) return fail("无法连接显示服务器");
    auto monitors = VARO_TRY(x11::list_monitors(*c));
    const x11::Monitor* pick = nullptr;
    for (const auto& m : monitors)
      if (m.primary) {
        pick = &m;
        break;
      }
    if (!pick)
      for (const auto& m : monitors)
        if (m.x <= 0 && m.y <= 0 && m.x + static_cast<std::int64_t>(m.width) > 0 &&
            m.y + static_cast<std::int64_t>(m.height) > 0) {
          pick = &m;
          break;
        }
    if (!pick) return std::optional<DesktopMonitor>();
    return std::optional<DesktopMonitor>(DesktopMonitor{pick->name, pick->x, pick->y, pick->width, pick->height});
  }

  std::optional<std::uint32_t> foreground_window() override {
    std::lock_guard lk(tracker_mu_);
    if (!tracker_ || tracker_->connection().broken()) {
      auto t = x11::ActiveWindowTracker::open();
      if (!t) return std::nullopt;
      tracker_ = std::move(*t);
    }
    return tracker_->active();
  }

  std::optional<std::uint32_t> window_pid(std::uint32_t window) override {
    std::lock_guard lk(mu_);
    auto c = connection();
    if (!c) return std::nullopt;
    return x11::window_owner_pid(*c, window);
  }

  WindowFacts window_facts(std::uint32_t window) override {
    std::lock_guard lk(mu_);
    WindowFacts f;
    auto cr = connection();
    if (!cr) return f;
    auto& c = *cr;
    const auto state = x11::window_state(c, window);
    if (state == x11::WindowState::Gone) return f;
    f.exists = true;
    f.viewable = state == x11::WindowState::Viewable;
    f.minimised = x11::window_minimised(c, window);
    const auto size = x11::window_size(c, window);
    f.zero_size = !size || size->first <= 0 || size->second <= 0;
    const auto desk = x11::window_desktop(c, window);
    const auto shown = x11::current_desktop(c);
    f.other_desktop = desk && shown && *desk != 0xFFFFFFFFu && *desk != *shown;
    f.input_empty = x11::input_shape_empty(c, window);
    return f;
  }

  std::vector<std::uint32_t> top_level_windows() override {
    std::lock_guard lk(mu_);
    auto c = connection();
    if (!c) return {};
    return x11::client_windows_top_first(*c).value_or(std::vector<std::uint32_t>{});
  }

  std::optional<std::string> image_name(std::uint32_t pid) override { return process_image_name(pid); }

  std::string window_title(std::uint32_t window) override {
    std::lock_guard lk(mu_);
    auto c = connection();
    if (!c) return {};
    return x11::window_title(*c, window);
  }

  std::vector<std::uint32_t> windows_titled(const std::string& title) override {
    std::lock_guard lk(mu_);
    auto c = connection();
    if (!c) return {};
    std::vector<std::uint32_t> out;
    for (const auto& [w, name] : x11::find_windows(*c, title))
      if (name == title) out.push_back(w);
    return out;
  }

  std::optional<std::uint32_t> overlay_style(std::uint32_t window) override {
    std::lock_guard lk(mu_);
    auto cr = connection();
    if (!cr) return std::nullopt;
    auto& c = *cr;
    const auto depth = x11::window_depth(c, window);
    if (!depth) return std::nullopt;
    std::uint32_t style = 0;
    if (*depth == 32 || x11::bounding_shape_painted(c, window)) style |= kStyleLayered;
    // A window manager's frame around the window takes the clicks in its place unless it, too,
    // has no input shape.
    const std::uint32_t frame = x11::top_level_of(c, window);
    if (x11::input_shape_empty(c, window) && (frame == 0 || frame == window || x11::input_shape_empty(c, frame)))
      style |= kStyleTransparent;
    return style;
  }

  bool add_overlay_style(std::uint32_t window, std::uint32_t wanted) override {
    const auto now = overlay_style(window);
    if (!now) return false;
    std::lock_guard lk(mu_);
    auto cr = connection();
    if (!cr) return false;
    bool ok = true;
    if ((wanted & kStyleTransparent) && !(*now & kStyleTransparent)) {
      ok &= x11::set_input_passthrough(*cr, window, true);
      const std::uint32_t frame = x11::top_level_of(*cr, window);
      if (frame != 0 && frame != window) ok &= x11::set_input_passthrough(*cr, frame, true);
    }
    // Without an ARGB visual the window shows nothing of itself until its page's painted pixels
    // give it a shape: before that it covers no pixel at all rather than a black screen.
    if ((wanted & kStyleLayered) && !(*now & kStyleLayered) && !x11::bounding_shaped(*cr, window))
      ok &= x11::clear_bounding_shape(*cr, window);
    return ok;
  }

  std::uint64_t requests_sent() override {
    std::uint64_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (conn_) n += conn_->requests_sent();
    }
    std::lock_guard lk(tracker_mu_);
    if (tracker_) n += tracker_->connection().requests_sent();
    return n;
  }

  bool composited() override {
    std::lock_guard lk(mu_);
    auto c = connection();
    return c && x11::compositor_running(*c);
  }

 private:
  // The query connection, opened again once when the server dropped it.
  x11::Connection* connection() {
    if (!conn_ || conn_->broken()) {
      auto c = x11::Connection::open();
      if (!c) return nullptr;
      conn_ = std::move(*c);
    }
    return conn_.get();
  }

  std::mutex mu_;
  std::shared_ptr<x11::Connection> conn_;
  std::mutex tracker_mu_;
  std::unique_ptr<x11::ActiveWindowTracker> tracker_;
};

}  // namespace

std::shared_ptr<Desktop> open_x11_desktop() {
  auto c = x11::Connection::open();
  if (!c) return nullptr;
  return std::make_shared<X11Desktop>(std::move(*c));
}

}  // namespace varo::crosshair
