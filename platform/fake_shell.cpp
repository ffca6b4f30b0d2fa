#include "platform/fake_shell.hpp"

#include <fmt/format.h>

#include "core/ignore.hpp"

namespace varo::shell {

FakeShell::FakeShell() {
  default_monitor.name = "fake-0";
  default_monitor.area = {0, 0, 1920, 1080};
  default_monitor.work_area = {0, 0, 1920, 1040};
}

FakeShell::Window* FakeShell::window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::vector<std::string> FakeShell::calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard lk(mu_);
  return emitted_;
}

Result<FakeShell::Window*> FakeShell::find(std::string_view label, std::string_view op) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("窗口不存在：{}", label));
  if (failing_ops_.contains(std::string(op))) return fail(fmt::format("{} 失败", op));
  return &it->second;
}

Status FakeShell::act(std::string_view op, std::string_view label, const std::function<void(Window&)>& fn) {
  std::lock_guard lk(mu_);
  Window* w = VARO_TRY(find(label, op));
  calls_.push_back(fmt::format("{}:{}", op, label));
  fn(*w);
  return {};
}

Status FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lk(mu_);
  if (windows_.contains(spec.label)) return fail(fmt::format("窗口已存在：{}", spec.label));
  if (failing_ops_.contains("create")) return fail("create 失败");
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  w.size = {spec.width, spec.height};
  w.monitor = default_monitor;
  w.url = spec.url;
  w.always_on_top = spec.always_on_top;
  windows_.emplace(spec.label, std::move(w));
  calls_.push_back("create:" + spec.label);
  return {};
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lk(mu_);
  return windows_.contains(label);
}

std::vector<std::string> FakeShell::window_labels() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [k, _] : windows_) out.push_back(k);
  return out;
}

Status FakeShell::destroy_window(std::string_view label) {
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("窗口不存在");
    windows_.erase(it);
    calls_.push_back(fmt::format("destroy:{}", label));
  }
  // Like the desktop: a window that is gone tells its handler so.
  deliver(label, WindowEvent{WindowEventKind::Destroyed});
  return {};
}

Status FakeShell::request_close(std::string_view label) {
  auto ev = deliver(label, WindowEvent{WindowEventKind::CloseRequested});
  if (!ev.prevent_close)
    ignore_failure(destroy_window(label), "shell", "closing is idempotent: a window that is gone is closed");
  return {};
}

WindowEvent FakeShell::deliver(std::string_view label, WindowEvent ev) {
  if (on_window_) on_window_(std::string(label), ev);
  return ev;
}

#define VARO_FAKE_QUERY(T, name, expr)                \
  Result<T> FakeShell::name(std::string_view label) { \
    std::lock_guard lk(mu_);                          \
    if (fail_queries_) return fail(#name " 失败");    \
    Window* w = VARO_TRY(find(label, #name));         \
    return w->expr;                                   \
  }
VARO_FAKE_QUERY(bool, is_visible, visible)
VARO_FAKE_QUERY(bool, is_minimized, minimized)
VARO_FAKE_QUERY(bool, is_maximized, maximized)
VARO_FAKE_QUERY(bool, is_focused, focused)
VARO_FAKE_QUERY(Size, inner_size, size)
VARO_FAKE_QUERY(std::optional<Monitor>, current_monitor, monitor)
VARO_FAKE_QUERY(std::string, title, spec.title)
#undef VARO_FAKE_QUERY

Result<double> FakeShell::scale_factor(std::string_view label) {
  std::lock_guard lk(mu_);
  Window* w = VARO_TRY(find(label, "scale_factor"));
  return w->monitor ? w->monitor->scale : 1.0;
}

Status FakeShell::show(std::string_view l) {
  return act("show", l, [](Window& w) { w.visible = true; });
}
Status FakeShell::hide(std::string_view l) {
  return act("hide", l, [](Window& w) { w.visible = false; });
}
Status FakeShell::unminimize(std::string_view l) {
  return act("unminimize", l, [](Window& w) { w.minimized = false; });
}
Status FakeShell::minimize(std::string_view l) {
  return act("minimize", l, [](Window& w) { w.minimized = true; });
}
Status FakeShell::toggle_maximize(std::string_view l) {
  return act("toggle_maximize", l, [](Window& w) { w.maximized = !w.maximized; });
}
Status FakeShell::set_focus(std::string_view l) {
  return act("focus", l, [](Window& w) { w.focused = true; });
}
Status FakeShell::set_inner_size(std::string_view l, Size s) {
  return act(fmt::format("size={}x{}", s.width, s.height), l, [s](Window& w) { w.size = s; });
}
Status FakeShell::center(std::string_view l) {
  return act("center", l, [](Window& w) { w.centered = true; });
}
Status FakeShell::start_dragging(std::string_view l) {
  return act("start_dragging", l, [](Window&) {});
}
Status FakeShell::set_zoom(std::string_view l, double f) {
  return act("zoom", l, [f](Window& w) { w.zoom = f; });
}
Status FakeShell::navigate(std::string_view l, std::string_view url) {
  return act(fmt::format("navigate={}", url), l, [u = std::string(url)](Window& w) { w.url = u; });
}
Status FakeShell::reload(std::string_view l) {
  return act("reload", l, [](Window& w) { ++w.reloads; });
}
Status FakeShell::set_fullscreen(std::string_view l, bool on) {
  return act(fmt::format("fullscreen={}", on), l, [on](Window& w) { w.fullscreen = on; });
}
Status FakeShell::set_always_on_top(std::string_view l, bool on) {
  return act(fmt::format("topmost={}", on), l, [on](Window& w) { w.always_on_top = on; });
}

Status FakeShell::set_position(std::string_view l, std::int32_t x, std::int32_t y) {
  return act(fmt::format("position={},{}", x, y), l, [x, y](Window& w) { w.x = x, w.y = y; });
}

Result<std::uint64_t> FakeShell::native_handle(std::string_view label) {
  std::lock_guard lk(mu_);
  if (fail_queries_) return fail("native_handle 失败");
  VARO_TRY(find(label, "native_handle"));
  // A stable made-up id per label.
  return 0x100000 + std::hash<std::string_view>{}(label) % 0x10000;
}

Status FakeShell::set_cursor_passthrough(std::string_view l, bool on) {
  return act(fmt::format("passthrough={}", on), l, [on](Window& w) { w.passthrough = on; });
}

Status FakeShell::shape_to_painted(std::string_view l) {
  return act("shape", l, [](Window& w) { ++w.shape_cuts; });
}

void FakeShell::page_load(std::string_view label, const std::string& url, PageLoad event) {
  std::function<void(const std::string&, PageLoad)> handler;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.spec.on_page_load;
  }
  if (handler) handler(url, event);
}

void FakeShell::emit_all(std::string_view event, const json& payload) {
  std::lock_guard lk(mu_);
  emitted_.push_back({"*", std::string(event), payload});
}
void FakeShell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  std::lock_guard lk(mu_);
  emitted_.push_back({std::string(label), std::string(event), payload});
}
void FakeShell::send_channel(std::string_view label, std::uint64_t id, const json& message) {
  std::lock_guard lk(mu_);
  emitted_.push_back({std::string(label), fmt::format("__CHANNEL__:{}", id), message});
}

void FakeShell::message_dialog(std::string_view label, const MessageDialog& d, std::function<void(bool)> done) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("message:{}:{}", label, d.message));
  }
  done(dialog_answer);
}

void FakeShell::file_dialog(std::string_view label, const FileDialog& d,
                            std::function<void(std::optional<std::vector<std::string>>)> done) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("{}:{}", d.save ? "save" : "open", label));
  }
  done(file_answer);
}

void FakeShell::register_scheme(std::string scheme, SchemeHandler handler) { schemes_[scheme] = std::move(handler); }
void FakeShell::set_bridge_handler(std::function<void(BridgeMessage)> h) { bridge_ = std::move(h); }
void FakeShell::set_window_event_handler(std::function<void(const std::string&, WindowEvent&)> h) {
  on_window_ = std::move(h);
}
void FakeShell::set_run_event_handler(std::function<void(const RunEvent&)> h) { on_run_ = std::move(h); }

Status FakeShell::create_tray(const TraySpec& spec) {
  std::lock_guard lk(mu_);
  if (failing_ops_.contains("tray")) return fail("托盘创建失败");
  tray_ = spec;
  calls_.push_back("tray:" + spec.id);
  return {};
}

Status FakeShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lk(mu_);
  if (!tray_ || tray_->id != id) return fail(fmt::format("没有托盘图标：{}", id));
  tray_->tooltip = tooltip;
  calls_.push_back("tray_tooltip:" + id);
  return {};
}

void FakeShell::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  posted_.push_back(std::move(fn));
}

void FakeShell::pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

int FakeShell::run(std::function<Status()> setup) {
  if (on_run_) on_run_(RunEvent{RunEventKind::Ready});
  if (setup) {
    if (auto s = setup(); !s) return 101;
  }
  pump();
  return exit_code_.value_or(0);
}

bool FakeShell::request_exit(int code) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(fmt::format("exit:{}", code));
  }
  if (on_run_) on_run_(RunEvent{RunEventKind::ExitRequested, code});
  exit_code_ = code;
  if (on_run_) on_run_(RunEvent{RunEventKind::Exit, code});
  return true;
}

}  // namespace varo::shell
