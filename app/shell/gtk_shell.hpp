#pragma once
// The desktop window shell: GTK3 windows holding one WebKitGTK web view each, an ayatana
// application indicator as the tray icon, and the GLib main loop as the event loop.
#include <memory>
#include <string>
#include <thread>

#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app {

class GtkShell : public shell::Shell {
 public:
  // Fails when no display can be opened.
  static Result<std::unique_ptr<GtkShell>> create(const ui::AppConfig& config, int* argc, char*** argv);
  ~GtkShell() override;

  // Script in a window's page, run as the body of an async function; the answer is the JSON text
  // of its value.
  void eval(const std::string& label, const std::string& js, std::function<void(Result<std::string>)> done);
  // Script that every frame of the window's documents from now on runs as its own, in the page's
  // world: for tests, which put code in a frame as a foreign page's own would be.
  Status add_frame_script(const std::string& label, const std::string& js);
  std::string webview_version() const;
  // The application icon as PNG (also the default window icon).
  std::vector<std::uint8_t> icon_png() const;

  Status create_window(const shell::WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status destroy_window(std::string_view label) override;
  Status request_close(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<shell::Size> inner_size(std::string_view label) override;
  Result<std::optional<shell::Monitor>> current_monitor(std::string_view label) override;
  Result<std::string> title(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status toggle_maximize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_inner_size(std::string_view label, shell::Size physical) override;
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
  void emit_all(std::string_view event, const shell::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const shell::json& payload) override;
  void send_channel(std::string_view label, std::uint64_t channel_id, const shell::json& message) override;
  void message_dialog(std::string_view parent_label, const shell::MessageDialog& d,
                      std::function<void(bool)> done) override;
  void file_dialog(std::string_view parent_label, const shell::FileDialog& d,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void register_scheme(std::string scheme, shell::SchemeHandler handler) override;
  void set_bridge_handler(std::function<void(shell::BridgeMessage)> handler) override;
  void set_window_event_handler(std::function<void(const std::string&, shell::WindowEvent&)> handler) override;
  void set_run_event_handler(std::function<void(const shell::RunEvent&)> handler) override;
  Status create_tray(const shell::TraySpec& spec) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  bool tray_shown() override;
  void post(std::function<void()> fn) override;
  // SIGTERM, SIGINT and SIGHUP run `handler` on the loop thread (the handler stays installed).
  void on_quit_signals(std::function<void()> handler);
  bool on_loop_thread() override;
  int run(std::function<Status()> setup) override;
  bool request_exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(const ui::AppConfig& config);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varo::app
