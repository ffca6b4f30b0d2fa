#pragma once
// The fixed description of the program that the window shell needs before any window exists:
// identity, the declared window, the security policy, asset scope, updater settings and the
// command permissions of each window. Nothing here is read from disk or changes at run time.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace varo::ui {

struct WindowConfig {
  std::string label;
  std::string page;  // path of the page inside the embedded web UI
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size
  bool visible = false;
  bool decorations = false;
  bool resizable = true;
  bool focused = true;
  bool zoom_hotkeys = false;
  std::string browser_args;
};

struct AssetScope {
  std::vector<std::string> allow;  // "$APPCACHE/map-assets/**", "$APPDATA/crosshair/**"
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// One window's allowed plugin commands ("plugin:<plugin>|<command>").
struct PermissionSet {
  std::string window;
  std::vector<std::string> commands;
  bool allows(std::string_view full_command) const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_csp;
  AssetScope asset_scope;
  std::vector<std::string> icons;
  UpdaterConfig updater;
  std::vector<PermissionSet> permissions;

  const WindowConfig* window(std::string_view label) const;
  const PermissionSet* permission_set(std::string_view window_label) const;
};

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kOverlayLabel = "crosshair-overlay";
inline constexpr std::string_view kSharePlayerLabel = "share-player";
using shell::kBypassLoopbackArg;

// Assembles the configuration (the application context's settings part).
AppConfig build_app_config();

// The answer of a plugin command that the calling window may not use.
std::string not_allowed_by_acl(std::string_view full_command);

// Whether `window_label` may call `full_command` ("plugin:…|…"). Windows without a set
// ("share-player" and anything else) may call nothing.
bool plugin_command_allowed(const AppConfig& config, std::string_view window_label, std::string_view full_command);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace varo::ui
