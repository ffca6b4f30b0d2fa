#pragma once
// What the GTK shell's parts share (gtk_shell.cpp, the window shape in gtk_shape.cpp, the tray in
// gtk_tray.cpp): a window's record, the shell's state on the loop thread (GtkShell::Impl is this
// state), and work posted to the loop. Only those three include it; it stands below gtk_shell.hpp.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/x11/windows.hpp"
#include "ui/app_config.hpp"

// gdkx.h brings Xlib's macros (Bool, Status…) that clash with our names; the two calls it would
// give are declared here as the library exports them.
extern "C" {
GType gdk_x11_window_get_type(void);
unsigned long gdk_x11_window_get_xid(GdkWindow* window);
}

namespace varo::app {

namespace gtk {

struct ShellState;

constexpr auto kCrossThreadWait = std::chrono::milliseconds(3000);

struct Win {
  ShellState* impl = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  int refused_calls = 0;
  shell::Size last_size;
  int last_x = 0, last_y = 0;
  GdkWindowState state = GdkWindowState(0);
  bool passthrough = false;  // clicks go through to what lies below
  std::function<void(const std::string&, shell::PageLoad)> on_page_load;
  // A failed load: its finish is reported as the error page, and the web view's own error page
  // that loads next (for `error_uri`) is not reported as a page of its own.
  bool failed = false;
  std::optional<std::string> error_uri;
};

gboolean run_posted(gpointer data);
void free_posted(gpointer data);

inline std::string no_window(std::string_view label) { return fmt::format("窗口不存在：{}", label); }

// The tray waits for the main page's first paint (see create_tray).
void tray_after_first_paint(ShellState* impl);

// The tray (gtk_tray.cpp): made now, or once the main page first painted when it has a main window.
Status create_tray(ShellState* impl, const shell::TraySpec& spec);
Status set_tray_tooltip(ShellState* impl, const std::string& id, const std::string& tooltip);
bool tray_shown(ShellState* impl);

// Cuts a window without a compositor to the pixels its page painted (gtk_shape.cpp), asking again
// while the page has painted nothing.
void cut_to_painted(ShellState* impl, std::string label);

struct ShellState {
  const ui::AppConfig& config;
  std::thread::id loop_thread = std::this_thread::get_id();
  WebKitWebContext* ctx = nullptr;
  std::map<std::string, Win*, std::less<>> windows;
  std::map<std::string, shell::SchemeHandler> schemes;
  std::function<void(shell::BridgeMessage)> bridge;
  std::function<void()> on_quit_signal;
  std::function<void(const std::string&, shell::WindowEvent&)> on_window;
  std::function<void(const shell::RunEvent&)> on_run;
  AppIndicator* indicator = nullptr;
  shell::TraySpec tray;
  // A tray asked for before the main page first painted, made once it has.
  std::atomic<bool> tray_pending{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool proxy_applied = false;
  GdkPixbuf* icon = nullptr;
  // The loop thread's own display connection for window shapes, opened when first needed.
  std::shared_ptr<platform::x11::Connection> x11;
  platform::x11::Connection* display() {
    if (!x11 || x11->broken()) {
      auto c = platform::x11::Connection::open();
      if (!c) return nullptr;
      x11 = std::move(*c);
    }
    return x11.get();
  }

  explicit ShellState(const ui::AppConfig& c) : config(c) {}

  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  void post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  }

  // Runs `fn` on the loop thread and waits a bounded time for its answer.
  template <class R>
  R on_loop(std::function<R()> fn, R timed_out) {
    if (std::this_thread::get_id() == loop_thread) return fn();
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    post([p, fn = std::move(fn)] { p->set_value(fn()); });
    if (f.wait_for(kCrossThreadWait) != std::future_status::ready) return timed_out;
    return f.get();
  }

  double scale(Win* w) { return w ? gtk_widget_get_scale_factor(GTK_WIDGET(w->window)) : 1.0; }

  GdkMonitor* monitor_of(Win* w) {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m;
  }

  bool page_has_bridge(Win* w) {
    if (!w->bridge) return false;
    const char* uri = webkit_web_view_get_uri(w->view);
    return uri && shell::is_app_origin(uri);
  }

  void run_script(Win* w, const std::string& js) {
    if (!page_has_bridge(w)) return;
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void apply_proxy_bypass(const std::string& browser_args) {
    if (proxy_applied || browser_args.find("--proxy-bypass-list=") == std::string::npos) return;
    proxy_applied = true;
    const char* proxy = nullptr;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
      if (const char* v = std::getenv(name); v && *v) {
        proxy = v;
        break;
      }
    if (!proxy) return;  // the system settings apply; they already leave loopback alone
    const gchar* ignore[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(proxy, ignore);
    WebKitWebsiteDataManager* dm = webkit_web_context_get_website_data_manager(ctx);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_website_data_manager_set_network_proxy_settings(dm, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
    G_GNUC_END_IGNORE_DEPRECATIONS
    webkit_network_proxy_settings_free(s);
  }

  void finish_exit() {
    if (on_run) on_run(shell::RunEvent{shell::RunEventKind::Exit, exit_code});
    gtk_main_quit();
  }
};

}  // namespace gtk

using gtk::Win;

}  // namespace varo::app
