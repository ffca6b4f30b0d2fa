#include "crosshair/lifecycle.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "crosshair/foreground.hpp"
#include "crosshair/overlay.hpp"

namespace varo::crosshair {

// Presets and per-game entries of a real configuration stay far below this.
const state_file::Kind kConfigFile{"crosshair.json", "准星配置", "crosshair", 4u << 20, state_file::Aside::Caller};

namespace fs = std::filesystem;

namespace {

void log(std::string_view level, const std::string& message) { applog::log(level, "crosshair", message); }

std::atomic<commands::AppHandle*> g_app{nullptr};
// Presets and per-game entries of a real config stay far below this; a file above it is not one
// (reading it whole cost start-up half a minute).
const std::size_t kMaxConfigBytes = kConfigFile.max_bytes;
std::function<std::shared_ptr<Desktop>()> g_desktop_factory = [] { return open_x11_desktop(); };

// "crosshair.json" → "crosshair.json.corrupt-<ms>": the extension "json" replaced by the mark.
Result<fs::path> set_aside(const fs::path& path, const char* mark) {
  fs::path moved = path;
  moved.replace_extension(fmt::format("json.{}-{}", mark, atomic_file::now_unix_ms()));
  if (::rename(path.c_str(), moved.c_str()) != 0) return fail(text::errno_text(errno));
  return moved;
}

std::optional<HeldFile> hold(const fs::path& path, std::string text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return HeldFile{path, st.st_dev, st.st_ino, std::move(text)};
}

}  // namespace

LoadedConfig load_config_file(const Result<fs::path>& path_or_error) {
  LoadedConfig out;
  if (!path_or_error) {
    log("warn", fmt::format("无法定位配置路径（{}）；本次不写盘", path_or_error.error()));
    out.write_allowed = false;
  } else {
    const fs::path& path = *path_or_error;
    // Read on the main thread at start-up: whatever stands under the name must not hold it.
    auto file = state_file::read(kConfigFile, path);
    if (file.outcome == state_file::Read::Outcome::Refused) {
      const std::string why =
          file.too_large ? fmt::format("文件超过 {} MB，不像是准星配置", kMaxConfigBytes >> 20) : file.why;
      if (auto moved = set_aside(path, "unreadable")) {
        log("warn", fmt::format("配置读取失败（{}）；原文件已保留到 {}，本次用默认配置", why, moved->string()));
      } else {
        std::string text = fmt::format(
            "配置读取失败（{}），且原文件无法保留（{}）；为避免覆盖原文件本次不写盘，请检查 {} 的权限/占用后重启", why,
            moved.error(), path.string());
        log("warn", text);
        out.write_allowed = false;
        out.held = hold(path, std::move(text));
      }
    } else if (!file.has_text()) {
      // Missing: the defaults.
    } else if (auto read = read_config_text(file.text)) {
      out.config = std::move(*read);
    } else if (auto moved = set_aside(path, "corrupt")) {
      log("warn", fmt::format("配置解析失败（{}）；原文件已备份到 {}，本次用默认配置", read.error(), moved->string()));
    } else {
      std::string text =
          fmt::format("配置解析失败（{}），且原文件备份失败（{}）；为避免覆盖原文件，本次不写盘，请手动检查 {} 后重启",
                      read.error(), moved.error(), path.string());
      log("warn", text);
      out.write_allowed = false;
      out.held = hold(path, std::move(text));
    }
  }
  out.config.normalize();
  if (out.write_allowed && path_or_error) {
    if (auto w = persist_config_at(*path_or_error, out.config); !w)
      log("warn", fmt::format("配置自愈写回失败（本次仍用内存值）：{}", w.error()));
  }
  return out;
}

void set_desktop_factory(std::function<std::shared_ptr<Desktop>()> factory) { g_desktop_factory = std::move(factory); }

std::shared_ptr<Desktop> open_desktop() { return g_desktop_factory ? g_desktop_factory() : nullptr; }

std::shared_ptr<CrosshairState> init_state(commands::AppHandle& app) {
  log("info", "init：开始");
  LoadedConfig loaded = load_config_file(config_path());
  const CrosshairConfig& config = loaded.config;
  log("info", fmt::format("init：loaded enabled={} risk={} presets={} persist_ok={}", config.enabled,
                          config.riskAcknowledged, config.presets.size(), loaded.write_allowed));

  auto state = std::make_shared<CrosshairState>();
  ignore_failure(state->config.set(config.clone()), "crosshair",
                 "a fresh state is not poisoned; nothing else holds it yet");
  ignore_failure(state->held.set(std::move(loaded.held)), "crosshair",
                 "a fresh state is not poisoned; nothing else holds it yet");
  state->desktop = g_desktop_factory ? g_desktop_factory() : nullptr;

  auto control = std::make_shared<HotkeyControl>();
  auto [requests, receiver] = async::make_channel<RegisterAgain>();
  control->requests = requests;
  std::vector<HotkeyBinding> bindings;
  std::vector<std::string> errors;
  push_binding(bindings, errors, 1, config.hotkeys.toggle);
  push_binding(bindings, errors, 2, config.hotkeys.cyclePreset);
  ignore_failure(control->bindings.set(std::move(bindings)), "crosshair",
                 "a fresh control is not poisoned; nothing else holds it yet");
  ignore_failure(control->parse_errors.set(std::move(errors)), "crosshair",
                 "a fresh control is not poisoned; nothing else holds it yet");

  // The hotkey thread needs its own display connection; without one (or without a thread) no
  // hotkey can work, and the state says so instead of showing empty lists.
  std::unique_ptr<platform::hotkey::Listener> listener;
  if (auto waker = platform::hotkey::Waker::create()) {
    control->waker = *waker;
    if (auto l = platform::hotkey::Listener::open(*waker)) listener = std::move(*l);
    else log("warn", fmt::format("热键线程无法连接显示服务器：{}", l.error()));
  }
  g_app = &app;
  app.states().manage(kStateType, state);

  // The threads use the app: they end with it, when its owner closes the states, never after.
  struct Watchers {
    threads::StopSignal stop;
    std::shared_ptr<platform::hotkey::Waker> waker;
    std::vector<threads::Thread> threads;
  };
  auto watchers = std::make_shared<Watchers>();
  if (listener) {
    auto body = [&app, rx = std::make_shared<async::Receiver<RegisterAgain>>(std::move(receiver)), control,
                 l = std::shared_ptr<platform::hotkey::Listener>(std::move(listener)),
                 watchers]() mutable { hotkey_loop(app, std::move(*rx), control, l, watchers->stop); };
    if (auto t = threads::spawn("crosshair-hotkey", std::move(body))) {
      watchers->waker = control->waker;
      watchers->threads.push_back(std::move(*t));
      state->hotkeys = control;
    }
  }
  if (auto t = threads::spawn("crosshair-foreground", [&app, watchers] { foreground_loop(app, watchers->stop); }))
    watchers->threads.push_back(std::move(*t));
  app.states().on_close([watchers] {
    watchers->stop.stop();
    if (watchers->waker) watchers->waker->wake();
    for (auto& t : watchers->threads) t.join();
  });
  return state;
}

void init(commands::AppHandle& app) {
  auto state = init_state(app);
  auto config = state->config.get();
  if (config && config->overlay_wanted()) {
    if (auto r = ensure_overlay(app); !r) log("warn", fmt::format("启动时恢复准星失败：{}", r.error()));
  }
}

void close_overlay_by_user(commands::AppHandle& app) {
  auto state = crosshair_state(app);
  if (!state) return;
  std::lock_guard commit(state->commit);
  auto copy = state->config.get();
  if (!copy || !copy->enabled) return;
  copy->enabled = false;
  if (auto w = persist_checked(*state, *copy); !w) log("warn", fmt::format("关闭准星窗口后写盘失败：{}", w.error()));
  broadcast_config(app, *state, *copy);
  ignore_failure(state->config.set(std::move(*copy)), "crosshair",
                 "the setting is on disk already; a poisoned copy is read from there at the next start");
}

void on_overlay_closed_by_user() {
  commands::AppHandle* app = g_app.load();
  if (!app) return;
  // The close goes ahead at once; the switch-off waits its turn behind any commit in progress,
  // off the window loop (a commit may itself be waiting for the loop).
  if (runtime::running())
    boost::asio::post(runtime::blocking_pool(), [app] {
      ignore_failure(fatal::run_guarded([app] { close_overlay_by_user(*app); }), "crosshair",
                     "the guard has logged what failed; the overlay is closed already");
    });
  else close_overlay_by_user(*app);
}

}  // namespace varo::crosshair
