#include <gtest/gtest.h>

#include "ui/app_config.hpp"

using namespace varo::ui;

TEST(AppConfig, IdentityAndMainWindow) {
  auto c = build_app_config();
  EXPECT_EQ(c.version, "0.3.43");
  EXPECT_EQ(c.identifier, "com.varotoolkit.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Varo Vodorez");
  EXPECT_EQ(w->width, 960);
  EXPECT_EQ(w->min_height, 560);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_EQ(w->browser_args.size(), 51u);
  EXPECT_TRUE(c.updater.endpoints.empty());
  EXPECT_TRUE(c.updater.pubkey.empty());
  EXPECT_NE(c.dev_csp.find("http://streampreview.localhost ws://127.0.0.1:1420;"), std::string::npos);
}

TEST(Permissions, SetSizes) {
  auto c = build_app_config();
  ASSERT_NE(c.permission_set("main"), nullptr);
  ASSERT_NE(c.permission_set("crosshair-overlay"), nullptr);
  EXPECT_EQ(c.permission_set("main")->commands.size(), 123u);
  EXPECT_EQ(c.permission_set("crosshair-overlay")->commands.size(), 92u);
  EXPECT_EQ(c.permission_set("share-player"), nullptr);
}

TEST(Permissions, PerWindowDecisions) {
  auto c = build_app_config();
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "plugin:window|start_dragging", true},
      {"crosshair-overlay", "plugin:window|start_dragging", false},
      {"crosshair-overlay", "plugin:window|set_size", false},
      {"crosshair-overlay", "plugin:webview|set_webview_zoom", false},
      {"main", "plugin:webview|set_webview_zoom", true},
      {"crosshair-overlay", "plugin:event|listen", true},
      {"crosshair-overlay", "plugin:window|inner_size", true},
      {"crosshair-overlay", "plugin:window|current_monitor", true},
      {"crosshair-overlay", "plugin:dialog|open", false},
      {"crosshair-overlay", "plugin:opener|open_url", false},
      {"crosshair-overlay", "plugin:store|get", false},
      // The overlay page draws and nothing more: no command of its set writes a file.
      {"crosshair-overlay", "plugin:store|set", false},
      {"crosshair-overlay", "plugin:store|save", false},
      {"crosshair-overlay", "plugin:dialog|save", false},
      {"main", "plugin:store|get", true},
      {"main", "plugin:opener|open_path", false},
      {"share-player", "plugin:event|listen", false},
      {"share-player", "plugin:app|version", false},
      {"somewhere", "plugin:app|version", false},
      {"main", "plugin:window|Close", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(plugin_command_allowed(c, k.window, k.command), k.allowed) << k.window << " " << k.command;
  EXPECT_EQ(not_allowed_by_acl("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(Permissions, OpenerScope) {
  EXPECT_TRUE(opener_url_allowed("https://example.com/a"));
  EXPECT_TRUE(opener_url_allowed("http://x"));
  EXPECT_TRUE(opener_url_allowed("mailto:a@b"));
  EXPECT_TRUE(opener_url_allowed("tel:123"));
  EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("/etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("HTTPS://x"));
  EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
}
