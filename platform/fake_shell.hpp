#pragma once
// An in-memory window shell for tests: windows are records, events and calls are kept in order.
#include <deque>
#include <mutex>
#include <set>

#include "platform/shell.hpp"

namespace varo::shell {

class FakeShell : public Shell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    Size size;
    std::optional<Monitor> monitor;
    double zoom = 1.0;
    bool centered = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool passthrough = false;
    std::int32_t x = 0, y = 0;
    int shape_cuts = 0;
    std::string url;  // the page the web view shows
    int reloads = 0;
  };
  struct Emitted {
    std::string target;  // "*" for every window
    std::string event;
    json payload;
  };

  FakeShell();

  // Test controls.
  Window* window(std::string_view label);
  std::vector<std::string> calls();  // "show:main", "hide:main", "center:main", …
  std::vector<Emitted> emitted();
  void fail_queries(bool fail) { fail_queries_ = fail; }
  void fail_op(std::string op) { failing_ops_.insert(std::move(op)); }
  // Delivers a window event the way the desktop would.
  WindowEvent deliver(std::string_view label, WindowEvent ev);
  // Runs what was posted to the loop.
  void pump();
  // Reports a load of the window's page to its page-load handler, as the web view would.
  void page_load(std::string_view label, const std::string& url, PageLoad event);
  std::optional<int> exit_code() const { return exit_code_; }
  const std::optional<TraySpec>& tray() const { return tray_; }
  std::map<std::string, SchemeHandler>& schemes() { return schemes_; }
  const std::function<void(BridgeMessage)>& bridge_handler() const { return bridge_; }
  Monitor default_monitor;

  Status create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status destroy_window(std::string_view label) override;
  Status request_close(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<Size> inner_size(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<std::string> title(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status toggle_maximize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_inner_size(std::string_view label, Size physical) override;
  Status center(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Status set_zoom(std::string_view label, double factor) override;
  Status navigate(std::string_view label, std::string_view url) override;
  Status reload(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool on) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Result<std::uint64_t> native_handle(std::string_view label) override;
  Status set_cursor_passthrough(std::string_view label, bool on) override;
  Status shape_to_painted(std::string_view label) override;
  void emit_all(std::string_view event, const json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json& payload) override;
  void send_channel(std::string_view label, std::uint64_t channel_id, const json& message) override;
  void message_dialog(std::string_view parent_label, const MessageDialog& d, std::function<void(bool)> done) override;
  void file_dialog(std::string_view parent_label, const FileDialog& d,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  bool dialog_answer = true;
  std::optional<std::vector<std::string>> file_answer;
  void register_scheme(std::string scheme, SchemeHandler handler) override;
  void set_bridge_handler(std::function<void(BridgeMessage)> handler) override;
  void set_window_event_handler(std::function<void(const std::string&, WindowEvent&)> handler) override;
  void set_run_event_handler(std::function<void(const RunEvent&)> handler) override;
  Status create_tray(const TraySpec& spec) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  bool tray_shown() override { return tray_shown_; }
  // A desktop without a tray: the icon is made but not shown.
  void set_tray_shown(bool shown) { tray_shown_ = shown; }
  void post(std::function<void()> fn) override;
  bool on_loop_thread() override { return true; }
  int run(std::function<Status()> setup) override;
  bool request_exit(int code) override;

 private:
  Result<Window*> find(std::string_view label, std::string_view op);
  Status act(std::string_view op, std::string_view label, const std::function<void(Window&)>& fn);

  std::recursive_mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::deque<std::function<void()>> posted_;
  bool fail_queries_ = false;
  std::set<std::string> failing_ops_;
  std::optional<int> exit_code_;
  std::optional<TraySpec> tray_;
  bool tray_shown_ = true;
  std::map<std::string, SchemeHandler> schemes_;
  std::function<void(BridgeMessage)> bridge_;
  std::function<void(const std::string&, WindowEvent&)> on_window_;
  std::function<void(const RunEvent&)> on_run_;
};

}  // namespace varo::shell
