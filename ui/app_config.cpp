#include "ui/app_config.hpp"

#include <algorithm>
#include <array>

namespace varo::ui {

namespace {

constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
    "http://asset.localhost https: data: blob:; media-src 'self' https: blob:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost http://streampreview.localhost; object-src 'none'; "
    "base-uri 'self'; form-action 'self'";

struct PluginCommands {
  const char* plugin;
  std::vector<const char*> both;       // allowed in "main" and "crosshair-overlay"
  std::vector<const char*> main_only;  // allowed in "main" only
};

// The shell's core plugins contribute their default (query, event and handle) commands to both
// windows; everything that changes the window, opens dialogs or URLs, touches stores, exits or
// updates is reserved to "main".
const std::vector<PluginCommands>& plugin_table() {
  static const std::vector<PluginCommands> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"set_webview_zoom"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"close", "minimize", "set_size", "start_dragging", "toggle_maximize"}},
      {"dialog", {}, {"message", "open", "save"}},
      {"opener", {}, {"open_url", "reveal_item_in_dir"}},
      {"process", {}, {"exit", "restart"}},
      {"store",
       {},
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"updater", {}, {"check", "download", "download_and_install", "install"}},
  };
  return table;
}

std::string full_name(const char* plugin, const char* command) {
  return std::string("plugin:") + plugin + "|" + command;
}

PermissionSet make_set(std::string_view window, bool main) {
  PermissionSet set{std::string(window), {}};
  for (const auto& p : plugin_table()) {
    for (const char* c : p.both) set.commands.push_back(full_name(p.plugin, c));
    if (main)
      for (const char* c : p.main_only) set.commands.push_back(full_name(p.plugin, c));
  }
  std::sort(set.commands.begin(), set.commands.end());
  return set;
}

}  // namespace

bool PermissionSet::allows(std::string_view full_command) const {
  return std::binary_search(commands.begin(), commands.end(), full_command);
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const PermissionSet* AppConfig::permission_set(std::string_view window_label) const {
  for (const auto& p : permissions)
    if (p.window == window_label) return &p;
  return nullptr;
}

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = "VaroVodorez";
  c.version = "0.3.43";
  c.identifier = "com.varotoolkit.desktop";
  c.package_name = "varo-vodorez";
  WindowConfig main;
  main.label = std::string(kMainLabel);
  main.page = "index.html";
  main.title = "Varo Vodorez";
  main.width = 960;
  main.height = 640;
  main.min_width = 800;
  main.min_height = 560;
  main.visible = false;
  main.decorations = false;
  main.browser_args = std::string(kBypassLoopbackArg);
  c.windows.push_back(std::move(main));
  c.csp = kCsp;
  c.dev_csp = c.csp;
  auto pos = c.dev_csp.find("http://streampreview.localhost");
  c.dev_csp.insert(pos + std::string_view("http://streampreview.localhost").size(), " ws://127.0.0.1:1420");
  c.asset_scope.allow = {"$APPCACHE/map-assets/**", "$APPDATA/crosshair/**"};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  // Endpoints and key come from the install tree (updater.json beside `current`), never from the
  // program: a build without them is portable and asks for no update.
  c.permissions.push_back(make_set(kMainLabel, true));
  c.permissions.push_back(make_set(kOverlayLabel, false));
  return c;
}

std::string not_allowed_by_acl(std::string_view full_command) {
  return "Command " + std::string(full_command) + " not allowed by ACL";
}

bool plugin_command_allowed(const AppConfig& config, std::string_view window_label, std::string_view full_command) {
  const PermissionSet* set = config.permission_set(window_label);
  return set && set->allows(full_command);
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace varo::ui
