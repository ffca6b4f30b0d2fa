#include "app/run.hpp"

#ifdef VARO_TEST_BUILD
#include "app/serve_ui.hpp"
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "app/asset_protocol.hpp"
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/event_sink.hpp"
#include "app/placeholder_ui.hpp"
#include "app/plugins.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/startup_timing.hpp"
#include "app/single_instance.hpp"
#include "app/test_hook.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "core/command_registry.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"
#include "maintenance/update/update_cache.hpp"
#include "matches/lifecycle.hpp"
#include "performance/lifecycle.hpp"
#include "streams/lifecycle.hpp"

namespace varo::app {

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The application context, built on its own thread with a large stack; none when building failed.
std::optional<ui::AppConfig> build_context() {
  std::optional<ui::AppConfig> config;
  bool ctx_ok = false;
  {
    auto t = threads::spawn(
        "context-builder",
        [&] {
          config = ui::build_app_config();
          ctx_ok = true;
        },
        8u << 20);
    if (!t) panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(errno)));
    t->join();
  }
  if (!ctx_ok) return std::nullopt;
  return config;
}

// The running program, for a second start to hand over to.
std::atomic<ShellApp*> running_app{nullptr};
std::atomic<GtkShell*> running_shell{nullptr};

// A start that arrives while this one is still opening its windows waits (bounded) for them.
single_instance::Role acquire_single_instance(const ui::AppConfig& config, const std::vector<std::string>& args) {
  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  return single_instance::acquire(config.identifier, args, cwd, [](std::vector<std::string>, std::string) {
    for (int i = 0; i < 500 && !running_shell.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto* shp = running_shell.load()) shp->post([] { show_main_window(*running_app.load()); });
  });
}

void register_schemes(GtkShell& sh, ShellApp& app, const ui::AppConfig& cfg) {
  sh.register_scheme(
      std::string(shell::kAppScheme),
      [&cfg](const shell::SchemeRequest& r, shell::SchemeResponder respond) { respond(serve_app_asset(cfg, r.uri)); });
  // The stream preview is fetched from the app's own pages, a different origin: its answers carry
  // the app origin as their allowed origin.
  sh.register_scheme(
      std::string(shell::kStreamPreviewScheme), [&app](const shell::SchemeRequest& r, shell::SchemeResponder respond) {
        stream_preview::handle_request(app, r, [respond = std::move(respond)](shell::SchemeResponse resp) {
          resp.headers.try_emplace("Access-Control-Allow-Origin", std::string(shell::kAppOrigin));
          respond(std::move(resp));
        });
      });
  sh.register_scheme(asset_protocol::kScheme, [&cfg](const shell::SchemeRequest& r, shell::SchemeResponder respond) {
    respond(asset_protocol::serve(cfg.asset_scope, r.uri));
  });
}

int run_desktop(int argc, char** argv, const std::vector<std::string>& args) {
  startup_timing::mark("进入 main");
  fatal::install_hook();
  threads::mark_main_thread();

  std::optional<ui::AppConfig> config = build_context();
  if (!config) {
    std::fprintf(stderr, "生成的应用上下文在创建过程中失败\n");
    return fatal::kExitCode;
  }
  // The updater settings belong to the install tree, not to the program.
  if (const auto& updates = update_cache::settings(); !updates.endpoints.empty()) {
    config->updater.endpoints = updates.endpoints;
    config->updater.pubkey = updates.pubkey.value_or("");
  }

  // The guard comes first, so a second start hands over without touching the display.
  if (acquire_single_instance(*config, args) == single_instance::Role::HandedOver) end_process(0);
  startup_timing::mark("上下文与单实例");

  auto created = GtkShell::create(*config, &argc, &argv);
  if (!created) {
    // No display is a condition of where it was started, not a fault of the program: one line
    // that says so, and a failing exit code.
    std::fprintf(stderr, "Varo Vodorez 无法启动：%s\n", created.error().c_str());
    return 1;
  }
  std::unique_ptr<GtkShell> sh = std::move(*created);
  startup_timing::mark("网页上下文");
  GtkShell* shp = sh.get();
  ShellApp app(*sh, config->version);
  running_app = &app;
  running_shell = shp;

  runtime::start();

  auto sink = std::make_shared<ShellSink>(*sh);
#ifdef VARO_TEST_BUILD
  auto recorder = std::make_shared<events::RecordingSink>();
  sink->record_into(recorder);
#endif
  events::set_sink(sink);

  commands::CommandRegistry registry;
  register_all_commands(registry);
  Dispatcher dispatcher(registry, app);
  Plugins plugins(app, *config);
  Bridge bridge(*config, plugins, [&dispatcher](CommandCall& c) { return dispatcher.invoke_handler(c); });

  register_schemes(*sh, app, *config);
  sh->set_bridge_handler([&bridge](shell::BridgeMessage m) { bridge.handle(std::move(m)); });
  sh->set_window_event_handler(
      [&app](const std::string& label, shell::WindowEvent& ev) { on_window_event(app, label, ev); });
  sh->set_run_event_handler([&app](const shell::RunEvent& ev) { on_run_event(app, ev); });

#ifdef VARO_TEST_BUILD
  test_hook::start(test_hook::Context{
      &app, &bridge, recorder,
      [shp](const std::string& label, const std::string& js, std::function<void(Result<std::string>)> done) {
        shp->eval(label, js, std::move(done));
      },
      [shp](const std::string& label, const std::string& js) { return shp->add_frame_script(label, js); }});
#endif

  // The same path as the tray's "quit"; a second signal while quitting changes nothing.
  sh->on_quit_signals([&app] {
    if (!app_exiting()) on_tray_menu_event(app, "quit");
  });

  startup_timing::mark("命令与协议");
  SetupInputs inputs{args, sh->webview_version(), sh->icon_png()};
  int code = sh->run([&] { return setup_app(app, inputs); });

  if (RESTART_REQUESTED) {
    std::fflush(stdout);
    ::execv("/proc/self/exe", argv);
  }
  end_process(code);
}

}  // namespace

int main_entry(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* image = std::getenv("VARO_MATCH_RECOGNIZE")) return matches::run_headless_recognition(image);

  ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  ::unsetenv("WEBVIEW2_BROWSER_ARGUMENTS");

  std::vector<std::string> args(argv, argv + argc);
#ifdef VARO_TEST_BUILD
  // Test builds only: the same UI and dispatcher over loopback for browser tests, no window.
  if (args.size() >= 2 && args[1] == "--serve-ui") return serve_ui::run({args.begin() + 2, args.end()});
#endif
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--performance-elevated-helper")
      return performance::elevation::helper::run(i + 1 < args.size() ? args[i + 1] : std::string());
  }
  int code = 0;
  bool ok = fatal::run_guarded([&] { code = run_desktop(argc, argv, args); });
  return ok ? code : fatal::kExitCode;
}

}  // namespace varo::app
