// The shell's tray icon: the indicator library loaded with it, made once the main page first painted.
#include <fstream>
#include <string>

#include "app/shell/bridge_page.hpp"
#include "app/shell/gtk_shell_state.hpp"
#include "core/applog.hpp"
#include "core/library.hpp"
#include "core/paths.hpp"
#include "platform/x11/shapes.hpp"

namespace varo::app {

namespace {

// The indicator library and the four it brings load locally with the tray: in the program's global
// scope they would lengthen every symbol lookup of the libraries loaded after them.
struct Indicator {
  decltype(&::app_indicator_new) create;
  decltype(&::app_indicator_new_with_path) create_with_path;
  decltype(&::app_indicator_set_title) set_title;
  decltype(&::app_indicator_set_menu) set_menu;
  decltype(&::app_indicator_set_status) set_status;
};

Result<Indicator> open_indicator() {
  Indicator i{};
  auto lib = VARO_TRY(library::Library::open(VARO_INDICATOR_SONAME, "托盘图标组件"));
  lib.bind(i.create, "app_indicator_new");
  lib.bind(i.create_with_path, "app_indicator_new_with_path");
  lib.bind(i.set_title, "app_indicator_set_title");
  lib.bind(i.set_menu, "app_indicator_set_menu");
  lib.bind(i.set_status, "app_indicator_set_status");
  VARO_TRY(lib.complete());
  return i;
}

constinit library::OnFirstUse<Indicator> g_indicator{open_indicator};

// Only called where an indicator exists, so once the library has loaded.
const Indicator& indicator_lib() { return *g_indicator; }

// The indicator library, the four it brings and their start (a D-Bus registration among them)
// cost the main thread tens of milliseconds: made before the window's first paint they delay it.
Status build_tray(gtk::ShellState* impl) {
  VARO_TRY(g_indicator.get());
  const shell::TraySpec& spec = impl->tray;
  std::string icon_dir;
  if (auto dir = paths::runtime_dir(); dir && !spec.icon_png.empty()) {
    std::ofstream out(*dir / "varo-vodorez-tray.png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(spec.icon_png.data()), static_cast<std::streamsize>(spec.icon_png.size()));
    if (out) icon_dir = dir->string();
  }
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("无法创建托盘菜单");
  for (const auto& item : spec.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return fail(fmt::format("无法创建托盘菜单项：{}", item.id));
    g_object_set_data_full(G_OBJECT(mi), "varo-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* impl = static_cast<gtk::ShellState*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "varo-id"));
                       if (impl->tray.on_menu && id) impl->tray.on_menu(id);
                     }),
                     impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  const Indicator& ind = indicator_lib();
  impl->indicator = icon_dir.empty()
                        ? ind.create(spec.id.c_str(), "applications-games", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : ind.create_with_path(spec.id.c_str(), "varo-vodorez-tray",
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!impl->indicator) return fail("无法创建托盘图标");
  ind.set_title(impl->indicator, spec.tooltip.c_str());
  ind.set_menu(impl->indicator, GTK_MENU(menu));
  ind.set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void make_pending_tray(gtk::ShellState* impl) {
  if (!impl->tray_pending) return;
  impl->tray_pending = false;
  if (auto s = build_tray(impl); !s) applog::log("warn", "tray", fmt::format("托盘图标创建失败：{}", s.error()));
}

gboolean make_pending_tray_once(gpointer data) {
  make_pending_tray(static_cast<gtk::ShellState*>(data));
  return G_SOURCE_REMOVE;
}

// A window not shown paints nothing: the tray comes at once.
constexpr guint kTrayLatestSeconds = 5;

// The page's second animation frame: the web process renders a frame only once the window has
// taken the one before, so by then the first frame is in the window's hands. The window's own
// paints since the load are no sign of it: they often came before the page's frame did, and the
// tray then held that frame back.
constexpr const char* kPageSecondFrame =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

struct TrayPaintWait {
  gtk::ShellState* impl;
  gulong handler = 0;
};

void tray_after_window_paint(gtk::ShellState* impl);

// The window's next paint after the page's frame has come: that paint puts it on the screen.
void tray_after_window_paint(gtk::ShellState* impl) {
  if (!impl->tray_pending) return;
  Win* w = impl->find(ui::kMainLabel);
  GdkFrameClock* clock =
      w && gtk_widget_get_mapped(GTK_WIDGET(w->window)) ? gtk_widget_get_frame_clock(GTK_WIDGET(w->window)) : nullptr;
  if (!clock) {
    g_idle_add(make_pending_tray_once, impl);
    return;
  }
  auto* wait = new TrayPaintWait{impl};
  wait->handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
        gtk::ShellState* impl = static_cast<TrayPaintWait*>(data)->impl;
        g_signal_handler_disconnect(clock, static_cast<TrayPaintWait*>(data)->handler);  // frees `data`
        // Once the frame has gone out: the loop's next idle turn.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, make_pending_tray_once, impl, nullptr);
      }),
      wait, [](gpointer data, GClosure*) { delete static_cast<TrayPaintWait*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace

void gtk::tray_after_first_paint(ShellState* impl) {
  if (!impl->tray_pending) return;
  Win* w = impl->find(ui::kMainLabel);
  if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    g_idle_add(make_pending_tray_once, impl);
    return;
  }
  // A page that cannot answer (gone, or never painting) leaves the tray to the window's next
  // paint, or to the latest time set when it was asked for.
  webkit_web_view_call_async_javascript_function(
      w->view, kPageSecondFrame, -1, nullptr, kBridgeWorld, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr))
          g_object_unref(v);
        tray_after_window_paint(static_cast<gtk::ShellState*>(data));
      },
      impl);
}

Status gtk::create_tray(ShellState* impl, const shell::TraySpec& spec) {
  impl->tray = spec;
  Win* main = impl->find(ui::kMainLabel);
  if (!main) return build_tray(impl);
  impl->tray_pending = true;
  // A page that never finishes loading still gets its tray.
  g_timeout_add_seconds(kTrayLatestSeconds, make_pending_tray_once, impl);
  return {};
}

Status gtk::set_tray_tooltip(ShellState* impl, const std::string& id, const std::string& tooltip) {
  // A tray still waiting for the first paint takes the tooltip it will be made with.
  if ((!impl->indicator && !impl->tray_pending) || impl->tray.id != id)
    return fail(fmt::format("没有托盘图标：{}", id));
  // The indicator is a GObject of the loop thread; callers may be on any thread.
  impl->post([impl, tooltip] {
    impl->tray.tooltip = tooltip;
    if (impl->indicator) indicator_lib().set_title(impl->indicator, tooltip.c_str());
  });
  return {};
}

bool gtk::tray_shown(ShellState* impl) {
  if (!impl->indicator) return false;
  // The indicator registers with the desktop's StatusNotifierWatcher; a host (a panel) that
  // registered there shows it. Without a watcher it falls back to an icon in an XEmbed tray.
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
    g_object_unref(bus);
    if (r) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      const bool host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
      if (v) g_variant_unref(v);
      g_variant_unref(r);
      return host;
    }
  }
  if (err) g_error_free(err);
  platform::x11::Connection* x = impl->display();
  return x && platform::x11::system_tray_running(*x);
}

}  // namespace varo::app
