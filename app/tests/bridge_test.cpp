/*
 * Plays the part of the windows' pages: it sends commands into the bridge and checks the answers,
 * the fake shell's windows, the recorded events and the files left on disk. A call carries its
 * window label and page address, which decide whether it may go on; plugin commands are then
 * served by the shell's plugins and the others reach their handlers through the dispatcher. The
 * answer comes back through a callback that the fixture turns into a blocking call. Tests of the
 * frame rule and of page serving need neither windows nor a registry.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/app_handle.hpp"
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/placeholder_ui.hpp"
#include "app/shell/bridge_page.hpp"
#include "app/tests/shell_fixture.hpp"
#include "core/error_detail.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/testing/bridge_error.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/data_protection.hpp"
#include "ui/assets.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

// Address of the program's own page, used unless a case plays a foreign origin.
const std::string kPage = "varo://localhost/index.html";

// Wires the real registry, dispatcher, plugins and bridge to the fixture's fake shell. The members
// are built in the order they are declared, and later ones use earlier ones, so that order
// matters.
class BridgeTest : public varo::app::testing::ShellFixture {
 protected:
  void SetUp() override {
    runtime::start();
    register_all_commands(registry);
    // Permissions go by window label, so the three labels stand for three different sets of
    // rights.
    for (const char* label : {"main", "crosshair-overlay", "share-player"}) add_window(label);
    events::set_sink(recorder);
  }
  // The sink is shared by the whole process; without this, events of later tests would still go to
  // this test's recorder.
  void TearDown() override { events::set_sink(nullptr); }

  Result<json> call(const std::string& window, const std::string& cmd, json args = json::object(),
                    const std::string& page = kPage) {
    // The callback shares ownership of the promise, so an answer that arrives after the
    // five-second wait has given up still finds it alive.
    auto p = std::make_shared<std::promise<Result<json>>>();
    auto f = p->get_future();
    bridge.call(window, page, cmd, std::move(args), {}, [p](Result<json> r) { p->set_value(std::move(r)); });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fail("no answer");
    return f.get();
  }

  // Set before the configuration is built and before a store is opened, so that store files land
  // in the temporary folder and not in the user's own.
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").c_str()};
  ui::AppConfig config = ui::build_app_config();
  commands::CommandRegistry registry;
  Dispatcher dispatcher{registry, app};
  Plugins plugins{app, config};
  // The handler uses the dispatcher through `this`. The dispatcher is declared earlier, so it
  // exists before the bridge and is destroyed after it.
  Bridge bridge{config, plugins, [this](CommandCall& c) { return dispatcher.invoke_handler(c); }};
  std::shared_ptr<events::RecordingSink> recorder = std::make_shared<events::RecordingSink>();
};

}  // namespace

TEST_F(BridgeTest, PermissionsPerWindowAndOrigin) {
  struct Case {
    const char* window;
    std::string page;
    const char* cmd;
    json args;
    std::optional<std::string> refused;  // the error text, none when the call goes through
  } cases[] = {
      {"crosshair-overlay",
       kPage,
       "plugin:window|set_size",
       {{"value", {{"Physical", {{"width", 500}, {"height", 400}}}}}},
       "Command plugin:window|set_size not allowed by ACL"},
      {"crosshair-overlay",
       kPage,
       "plugin:webview|set_webview_zoom",
       {{"value", 1.5}},
       "Command plugin:webview|set_webview_zoom not allowed by ACL"},
      {"crosshair-overlay",
       kPage,
       "plugin:store|load",
       {{"path", "a.json"}},
       "Command plugin:store|load not allowed by ACL"},
      {"crosshair-overlay", kPage, "plugin:window|inner_size", json::object(), std::nullopt},
      {"crosshair-overlay", kPage, "plugin:event|listen", {{"event", "crosshair-config"}}, std::nullopt},
      {"crosshair-overlay", kPage, "logs_info", json::object(), std::nullopt},
      {"share-player", kPage, "logs_info", json::object(), "Command logs_info not allowed by ACL"},
      {"share-player", kPage, "plugin:app|version", json::object(), "Command plugin:app|version not allowed by ACL"},
      {"main", "https://example.com/index.html", "logs_info", json::object(), "Command logs_info not allowed by ACL"},
      {"main", "varo://localhost.evil/x", "logs_info", json::object(), "Command logs_info not allowed by ACL"},
      {"main",
       kPage,
       "plugin:opener|open_path",
       {{"path", "/etc"}},
       "Command plugin:opener|open_path not allowed by ACL"},
      {"main", kPage, "plugin:window", json::object(), "Command plugin:window not allowed by ACL"},
      {"main", kPage, "no_such_command", json::object(), "Command no_such_command not found"},
      {"main", kPage, "plugin:webview|set_webview_zoom", {{"value", 1.5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call(c.window, c.cmd, c.args, c.page);
    if (c.refused) {
      ASSERT_FALSE(r) << c.window << " " << c.cmd;
      EXPECT_EQ(r.error(), *c.refused);
    } else {
      EXPECT_TRUE(r) << c.window << " " << c.cmd << ": " << r.error();
    }
  }
  // Only the allowed call changed a zoom; the overlay's refused request for the same 1.5 left its
  // window at 1.0.
  EXPECT_EQ(sh.window("main")->zoom, 1.5);
  EXPECT_EQ(sh.window("crosshair-overlay")->zoom, 1.0);
}

TEST(BridgeFrame, OnlyTheTopFrameOfTheProgramsOwnPageMayCall) {
  // Origin, top and address must all be right. Some rows break just one of them: the second only
  // top, the fourth only the origin, the seventh only the address.
  struct Case {
    BridgeFrame frame;
    bool allowed;
  } cases[] = {
      {{"varo://localhost", true, "varo://localhost/index.html"}, true},
      {{"varo://localhost", false, "varo://localhost/index.html"}, false},  // a frame of the page
      {{"null", false, "varo://localhost/index.html"}, false},  // sandboxed: the address is ours, the origin is not
      {{"null", true, "varo://localhost/index.html"}, false},
      {{"https://evil.example", false, "https://evil.example/"}, false},
      {{"varo://localhost.evil", true, "varo://localhost.evil/x"}, false},
      {{"varo://localhost", true, "about:blank"}, false},
      {{"", true, ""}, false},  // a message without the relay's fields
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_may_call(c.frame), c.allowed) << c.frame.origin << " " << c.frame.top << " " << c.frame.url;
}

TEST_F(BridgeTest, AppCommandAndWindowControlFromMain) {
  auto info = call("main", "logs_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->contains("path"));
  // On failure `value_or` gives JSON null, so a refused call shows up as a plain mismatch instead
  // of an access to a missing value.
  EXPECT_EQ(call("main", "plugin:app|version").value_or(nullptr), "0.3.43");

  ASSERT_TRUE(call("main", "plugin:window|set_size", {{"value", {{"Physical", {{"width", 1000}, {"height", 700}}}}}}));
  EXPECT_EQ(sh.window("main")->size, (shell::Size{1000, 700}));
  auto size = call("main", "plugin:window|inner_size");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (json{{"width", 1000}, {"height", 700}}));
  // A width of zero is refused, not passed on to the window.
  EXPECT_FALSE(call("main", "plugin:window|set_size", {{"value", {{"Physical", {{"width", 0}, {"height", 700}}}}}}));
}

TEST_F(BridgeTest, WindowEngagedCommand) {
  sh.window("main")->visible = true;
  EXPECT_EQ(call("main", "app_window_engaged").value_or(nullptr), true);
  sh.window("main")->minimized = true;
  EXPECT_EQ(call("main", "app_window_engaged").value_or(nullptr), false);
  // The window is still minimized here, yet the answer turns to true: when its state cannot be
  // read, it counts as engaged.
  sh.fail_queries(true);
  EXPECT_EQ(call("main", "app_window_engaged").value_or(nullptr), true);
}

TEST_F(BridgeTest, ByteArgumentsTravelAsBase64) {
  auto path = dir.path() / "out.png";
  auto ok = call("main", "save_binary_file", {{"path", path.string()}, {"data", {{"__bytes_b64__", "AAEC/w=="}}}});
  ASSERT_TRUE(ok) << ok.error();
  // The length is given because the first byte is zero; without it the expected string would be
  // empty.
  EXPECT_EQ(varo::testing::read_file(path), std::string("\x00\x01\x02\xff", 4));
  // Bytes that cannot be decoded fail the call, and the error names the argument at fault.
  auto bad = call("main", "save_binary_file", {{"path", path.string()}, {"data", {{"__bytes_b64__", "!!!"}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("data"), std::string::npos) << bad.error();
}

TEST_F(BridgeTest, EventsFromPagesReachTheBus) {
  ASSERT_TRUE(call("main", "plugin:event|emit", {{"event", "varo-test"}, {"payload", {{"a", 1}}}}));
  ASSERT_TRUE(call("crosshair-overlay", "plugin:event|emit_to",
                   {{"target", {{"label", "main"}}}, {"event", "x"}, {"payload", 2}}));
  // Both calls waited for their answers, so both events are recorded by now and in the order sent.
  // A plain emit is recorded with target `*`, emit_to with the window's label.
  auto ev = recorder->take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "*");
  EXPECT_EQ(ev[0].name, "varo-test");
  EXPECT_EQ(ev[1].target, "main");
  // An emit without an event name is refused.
  EXPECT_FALSE(call("main", "plugin:event|emit", {{"payload", 1}}));
}

TEST_F(BridgeTest, StoresStayInsideTheirFolder) {
  // A store path must be a bare file name: going up, absolute paths, subfolders and an empty name
  // are all refused.
  for (const char* bad : {"../evil.json", "/etc/passwd", "a/b.json", "..", ""})
    EXPECT_FALSE(call("main", "plugin:store|load", {{"path", bad}})) << bad;
  // The load answers an id that the later store calls use to name this store.
  auto rid = call("main", "plugin:store|load", {{"path", "stats.json"}});
  ASSERT_TRUE(rid);
  ASSERT_TRUE(call("main", "plugin:store|set", {{"rid", *rid}, {"key", "k"}, {"value", {1, 2}}}));
  ASSERT_TRUE(call("main", "plugin:store|save", {{"rid", *rid}}));
  // The 5 is set but not saved, so the reload drops it and the saved `[1, 2]` comes back. The get
  // answers a pair: the value and whether the key was found.
  ASSERT_TRUE(call("main", "plugin:store|set", {{"rid", *rid}, {"key", "k"}, {"value", 5}}));
  ASSERT_TRUE(call("main", "plugin:store|reload", {{"rid", *rid}}));
  EXPECT_EQ(call("main", "plugin:store|get", {{"rid", *rid}, {"key", "k"}}).value_or(nullptr),
            json::array({json{1, 2}, true}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "roaming" / "com.varotoolkit.desktop" / "stats.json"));
  // The opener refuses `file:` addresses, which would otherwise let a page open local files.
  EXPECT_FALSE(call("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}));
}

// Secrets go through a protected store: the page reads and writes clear values, the file holds
// sealed blobs only, and a blob that was changed on disk answers the data-protection error.
TEST_F(BridgeTest, ProtectedStoreKeepsSecretsSealed) {
  ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").c_str());
  // Together with the runtime folder below, which does not exist, this keeps the test away from
  // the user's session bus, so the result does not depend on the desktop it runs under.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", (dir.path() / "no-bus").c_str());
  // Drops state kept from earlier tests, so that this one works with the environment set just
  // above. The reset at the end does the same for the tests that follow.
  platform::data_protection::reset_for_tests();
  const std::string secret = "RGAPI-0b7e-plain-api-key";
  const json options = {{"protected", true}};
  auto rid = call("main", "plugin:store|load", {{"path", "secrets.json"}, {"options", options}});
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(call("main", "plugin:store|set", {{"rid", *rid}, {"key", "varotoolkit_api_key"}, {"value", secret}}));
  EXPECT_EQ(call("main", "plugin:store|get", {{"rid", *rid}, {"key", "varotoolkit_api_key"}}).value_or(nullptr),
            json::array({secret, true}));
  EXPECT_EQ(call("main", "plugin:store|entries", {{"rid", *rid}}).value_or(nullptr),
            json::array({json::array({"varotoolkit_api_key", secret})}));

  // Written at once, and sealed.
  const auto file = dir.path() / "roaming" / "com.varotoolkit.desktop" / "secrets.json";
  // No save was called: in a protected store the set alone has to reach the disk, unlike the plain
  // store, which is saved explicitly.
  const std::string disk = varo::testing::read_file(file);
  EXPECT_EQ(disk.find(secret), std::string::npos) << disk;
  const json stored = json::parse(disk);
  ASSERT_TRUE(stored["varotoolkit_api_key"].is_string());
  EXPECT_TRUE(stored["varotoolkit_api_key"].get<std::string>().starts_with("varo-protected:"));
  EXPECT_FALSE(call("main", "plugin:store|load", {{"path", "secrets.json"}}));  // never opened plain as well

  // One character of the blob changed on disk, then read back.
  std::string blob = stored["varotoolkit_api_key"].get<std::string>();
  // Picking whichever of A and B is not already there guarantees a real change, while the length
  // and the prefix stay the same.
  blob[blob.size() - 3] = blob[blob.size() - 3] == 'A' ? 'B' : 'A';
  varo::testing::write_file(file, json{{"varotoolkit_api_key", blob}}.dump());
  // Reloading accepts the changed blob as text; the damage is only reported when the value is
  // read.
  ASSERT_TRUE(call("main", "plugin:store|reload", {{"rid", *rid}}));
  const auto tampered = call("main", "plugin:store|get", {{"rid", *rid}, {"key", "varotoolkit_api_key"}});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), platform::data_protection::kDamaged);

  // A damaged entry can still be deleted, and the removal is on disk at once.
  ASSERT_TRUE(call("main", "plugin:store|delete", {{"rid", *rid}, {"key", "varotoolkit_api_key"}}));
  EXPECT_EQ(json::parse(varo::testing::read_file(file)), json::object());
  platform::data_protection::reset_for_tests();
}

// A secrets file replaced by a folder (or damaged) is set aside, not shown as empty and then
// written over: the load says so and where it went, the next load opens empty, the next set makes
// a new file and the old one stays where it went.
TEST_F(BridgeTest, AnUnreadableSecretsFileIsSetAsideNotWrittenOver) {
  ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").c_str());
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", (dir.path() / "no-bus").c_str());
  platform::data_protection::reset_for_tests();
  const auto folder = dir.path() / "roaming" / "com.varotoolkit.desktop";
  const auto file = folder / "secrets.json";
  // Creates a folder under the name of the secrets file, which makes reading it fail. The inner
  // folder shows later that the whole thing was moved with its contents.
  std::filesystem::create_directories(file / "inside");
  const json options = {{"protected", true}};
  auto refused = call("main", "plugin:store|load", {{"path", "secrets.json"}, {"options", options}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("本机文件 secrets.json 已损坏或无法读取，已原样移至 secrets.json.corrupt-"))
      << refused.error();
  // The low-level read error may appear in the detail part only, not in the text shown to the
  // user.
  EXPECT_EQ(varo::text::without_detail(refused.error()).find("读取文件失败"), std::string::npos) << refused.error();
  auto rid = call("main", "plugin:store|load", {{"path", "secrets.json"}, {"options", options}});
  ASSERT_TRUE(rid) << rid.error();
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("secrets.json.corrupt-")) aside.push_back(e.path());
  // Exactly one copy: the second load found no file and had nothing to move aside.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(aside[0] / "inside"));
  ASSERT_TRUE(call("main", "plugin:store|set", {{"rid", *rid}, {"key", "k"}, {"value", "v"}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  platform::data_protection::reset_for_tests();
}

// The shell's commands decode their arguments as every command does: a value of the wrong kind
// is refused with the dispatcher's text, not taken as a default.
TEST_F(BridgeTest, ShellCommandArgumentsAreDecodedLikeCommands) {
  const auto refused = call("main", "plugin:store|load", {{"path", 5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            varo::testing::bridge_error(
                "invalid args `path` for command `plugin:store|load`: invalid type: integer `5`, expected a string"));
  // Taking the wrong kind of value as a default exit code would end the program, so this has to be
  // an argument error.
  EXPECT_FALSE(call("main", "plugin:process|exit", {{"code", "now"}}));
  // Unknown commands of the shell's plugins keep their answers.
  EXPECT_EQ(call("main", "plugin:app|register_listener").value_or("x"), nullptr);
}

TEST_F(BridgeTest, MalformedMessagesAreAnswered) {
  std::string reply;
  bridge.handle(shell::BridgeMessage{"main", kPage, "not json", [&](std::string r) { reply = r; }});
  // The reply is read straight after `handle`, so a malformed message must be answered before that
  // call returns.
  EXPECT_EQ(json::parse(reply), (json{{"ok", false}, {"error", "命令格式无效"}}));
}

TEST(PlaceholderUi, ServesPagesWithPolicy) {
  auto config = ui::build_app_config();
  auto r = serve_app_asset(config, "varo://localhost/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mime, "text/html");
  const std::string& csp = r.headers["Content-Security-Policy"];
  auto nonce_at = csp.find("'nonce-");
  ASSERT_NE(nonce_at, std::string::npos) << csp;
  // Cuts out the nonce: 7 is the length of the opening quote plus `nonce-`, and the value runs up
  // to the next quote. The expected policy is then built around this same nonce, since a fixed
  // text could not contain it.
  std::string nonce = csp.substr(nonce_at + 7, csp.find('\'', nonce_at + 7) - nonce_at - 7);
  EXPECT_EQ(csp, ui::assets::policy_with_nonce(served_csp(config.csp), nonce));
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost http://streampreview.localhost streampreview:;"),
            std::string::npos);
  // Unknown paths of the app origin show the main page; other origins get nothing.
  EXPECT_EQ(serve_app_asset(config, "varo://localhost/../etc/passwd").body, r.body);
  EXPECT_EQ(serve_app_asset(config, "varo://localhost/").body, r.body);
  // Only a foreign origin gets a 404.
  EXPECT_EQ(serve_app_asset(config, "https://example.com/index.html").status, 404);
}

// Arguments nested far deeper than any page sends are refused with the argument error before
// anything copies them (a copy recurses once per level); app commands and plugin commands alike.
TEST_F(BridgeTest, DeeplyNestedArgumentsAreRefusedBeforeAnyCopy) {
  // 100000 open arrays and as many closing brackets: valid JSON, but far too deep for code that
  // recurses once per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* cmd;
    const char* key;
  } cases[] = {{"set_watchdog_enabled", "enabled"}, {"plugin:webview|set_webview_zoom", "value"}};
  for (const auto& c : cases) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // Built as raw text and given to `handle`, because `call` takes a parsed value, and such a
    // value would have to be copied and moved around by the test itself.
    std::string body = std::string(R"({"cmd":")") + c.cmd + R"(","args":{")" + c.key + R"(":)" + deep + "}}";
    bridge.handle(
        shell::BridgeMessage{"main", kPage, std::move(body), [p](std::string t) { p->set_value(std::move(t)); }});
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.cmd;
    json reply = json::parse(f.get());
    // A reply without an error yields an empty string here, so a command that was wrongly accepted
    // fails the comparison.
    EXPECT_EQ(reply.value("error", ""),
              varo::testing::bridge_error(std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                                          "`: recursion limit exceeded"));
  }
}
