#include "share/player/player_window.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "share/link/link_check.hpp"

namespace varo::share::player_window {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "share_player";

void note(std::string_view level, const std::string& message) { applog::log(level, kTarget, message); }

std::shared_ptr<SharePlayerState> state_of(::varo::commands::AppHandle& app) {
  auto s = app.states().get<SharePlayerState>(kStateName);
  // A run that registered only a placeholder still gets a working flag.
  static auto fallback = std::make_shared<SharePlayerState>();
  return s ? s : fallback;
}

bool player_exists(shell::Shell* sh) { return sh && sh->has_window(kPlayerLabel); }

// Runs `fn` on the event-loop thread and resumes with its answer. A closure that is dropped without
// running (the loop is ending) answers "窗口操作未完成".
runtime::Task<Status> on_loop(shell::Shell& sh, std::function<Status()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&sh, fn = std::move(fn), ex](auto handler) mutable {
    using H = decltype(handler);
    struct Reply {
      Reply(H h, asio::any_io_executor e) : handler(std::make_shared<H>(std::move(h))), ex(std::move(e)) {}
      Reply(const Reply&) = delete;
      Reply& operator=(const Reply&) = delete;
      std::shared_ptr<H> handler;
      asio::any_io_executor ex;
      bool sent = false;
      void send(Status s) {
        if (std::exchange(sent, true)) return;
        asio::post(ex, [h = handler, s = std::move(s)]() mutable { (*h)(std::move(s)); });
      }
      ~Reply() { send(fail("窗口操作未完成")); }
    };
    auto reply = std::make_shared<Reply>(std::move(handler), ex);
    sh.post([reply, fn = std::move(fn)] { reply->send(fn()); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

}  // namespace

void register_states(::varo::commands::StateRegistry& states) {
  if (!states.find(kStateName)) states.manage(std::string(kStateName), std::make_shared<SharePlayerState>());
}

std::string loggable_url(std::string_view url) {
  auto q = url.find("?k=");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?k=***";
}

Status open_player_window(shell::Shell& shell, std::shared_ptr<SharePlayerState> state, const std::string& url) {
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed)
    return fail(text::with_detail("URL 解析失败：地址格式无效", parsed.error().message()));
  if (shell.has_window(kPlayerLabel)) {
    if (auto s = shell.navigate(kPlayerLabel, url); !s) return fail(fmt::format("换台失败：{}", s.error()));
    return {};
  }
  shell::WindowSpec spec;
  spec.label = std::string(kPlayerLabel);
  spec.title = "分享观看";
  spec.url = url;
  spec.width = 960;
  spec.height = 540;
  spec.min_width = 640;
  spec.min_height = 360;
  spec.resizable = true;
  spec.decorations = true;
  shell::bypass_loopback_proxy(spec);
  spec.on_page_load = [state](const std::string& loaded, shell::PageLoad event) {
    on_player_page_load(*state, loaded, event);
  };
  if (auto s = shell.create_window(spec); !s) return fail(fmt::format("创建播放器窗口失败：{}", s.error()));
  ignore_failure(shell.set_focus(kPlayerLabel), "share::player", "the window is open; focus is only a courtesy");
  return {};
}

void on_player_page_load(SharePlayerState& state, const std::string& url, shell::PageLoad event) {
  if (event != shell::PageLoad::Finished) return;
  if (url.size() >= 15 && url.starts_with("chrome-error://")) {
    if (!state.retry_active.exchange(true))
      note("info", fmt::format("页面加载失败，重试看护已启动（每 {}s 重载）：{}", kRetryInterval.count(), url));
    return;
  }
  if (state.retry_active.exchange(false)) note("info", "观众页已接管，重试看护停止");
}

runtime::Task<void> reload_watchdog(::varo::commands::AppHandle* app, std::shared_ptr<SharePlayerState> state) {
  for (;;) {
    co_await runtime::sleep_for(kRetryInterval);
    auto* sh = app->shell();
    if (!player_exists(sh)) {
      state->retry_active.store(false);
      co_return;
    }
    if (!state->retry_active.load()) co_return;
    if (auto s = sh->reload(kPlayerLabel); !s) note("warn", fmt::format("重试 reload 失败（下轮再试）：{}", s.error()));
  }
}

bool on_player_window_closed(::varo::commands::AppHandle& app, const std::string& label, shell::WindowEventKind kind) {
  if (label != kPlayerLabel) return false;
  auto* sh = app.shell();
  auto tell_ui = [sh] {
    if (sh && sh->has_window("main")) events::emit_to_main(kClosedEvent, nullptr);
  };
  if (kind == shell::WindowEventKind::CloseRequested) {
    tell_ui();
    note("info", "播放器窗口被用户关闭");
  } else if (kind == shell::WindowEventKind::Destroyed) {
    tell_ui();
    state_of(app)->retry_active.store(false);
  }
  return true;
}

runtime::Task<Result<json>> open(::varo::commands::AppHandle& app, std::string url) {
  auto link = validate_share_link(url);
  if (!link) co_return fail(link.error());
  std::string opened = link->normalized;
  // The loopback form is only ever taken for an address of this machine: a link to another
  // computer's share never sends its access code to whatever listens on this machine's port.
  if (auto candidate = loopback_upgrade_candidate(link->normalized); candidate && is_this_machine(link->host)) {
    bool down = co_await probe_viewer_page(fmt::format("http://127.0.0.1:{}", candidate->first));
    if (!down) opened = candidate->second;
  }
  bool unreachable = co_await probe_viewer_page(origin_of(opened));
  auto* sh = app.shell();
  if (!sh) co_return fail("窗口操作投递失败：没有窗口环境");
  auto state = state_of(app);
  // A named local, not a temporary of the co_await expression: GCC 12 destroys those twice.
  std::function<Status()> work = [sh, state, opened] { return open_player_window(*sh, state, opened); };
  auto done = co_await on_loop(*sh, std::move(work));
  if (!done) co_return fail(done.error());
  if (sh->has_window(kPlayerLabel)) {
    ignore_failure(sh->unminimize(kPlayerLabel), "share::player", "the window is open; showing it is only a courtesy");
    ignore_failure(sh->set_focus(kPlayerLabel), "share::player", "the window is open; focus is only a courtesy");
  }
  state->retry_active.store(false);
  if (unreachable) runtime::spawn(reload_watchdog(&app, state));
  note("info", fmt::format("打开播放器 room={} probe={} secureUpgrade={} url={}", link->room,
                           unreachable ? "unreachable" : "reachable", opened != link->normalized ? "true" : "false",
                           loggable_url(opened)));
  co_return json{{"status", unreachable ? "opened_unreachable" : "opened"}, {"room", link->room}, {"url", opened}};
}

Result<json> close(::varo::commands::AppHandle& app) {
  auto* sh = app.shell();
  if (player_exists(sh))
    ignore_failure(sh->destroy_window(kPlayerLabel), "share::player",
                   "closing is idempotent: a window that is gone is closed");
  return json(nullptr);
}

Result<json> reload(::varo::commands::AppHandle& app) {
  auto* sh = app.shell();
  if (!player_exists(sh)) return fail("播放器窗口未打开");
  if (auto s = sh->reload(kPlayerLabel); !s) return fail(fmt::format("重新加载失败：{}", s.error()));
  return json(nullptr);
}

Result<json> set_fullscreen(::varo::commands::AppHandle& app, bool enabled) {
  auto* sh = app.shell();
  if (!player_exists(sh)) return fail("播放器窗口未打开");
  if (auto s = sh->set_fullscreen(kPlayerLabel, enabled); !s) return fail(fmt::format("设置全屏失败：{}", s.error()));
  return json(nullptr);
}

Result<json> set_topmost(::varo::commands::AppHandle& app, bool enabled) {
  auto* sh = app.shell();
  if (!player_exists(sh)) return fail("播放器窗口未打开");
  if (auto s = sh->set_always_on_top(kPlayerLabel, enabled); !s)
    return fail(fmt::format("设置置顶失败：{}", s.error()));
  return json(nullptr);
}

void register_commands(::varo::commands::CommandRegistry& registry) {
  using ::varo::commands::Args;
  using ::varo::commands::CallContext;
  registry.bind_async("share_player_open", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return co_await open(*ctx.app, args.text("url"));
  });
  registry.bind_async("share_player_close",
                      [](CallContext ctx, Args) -> runtime::Task<Result<json>> { co_return close(*ctx.app); });
  registry.bind_async("share_player_reload",
                      [](CallContext ctx, Args) -> runtime::Task<Result<json>> { co_return reload(*ctx.app); });
  registry.bind_async("share_player_fullscreen", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return set_fullscreen(*ctx.app, args.boolean("enabled"));
  });
  registry.bind_async("share_player_set_topmost", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return set_topmost(*ctx.app, args.boolean("enabled"));
  });
}

}  // namespace varo::share::player_window
