#include "launcher/commands.hpp"

#include <fmt/format.h>

#include "launcher/launcher.hpp"

namespace varo::launcher {

namespace {

using commands::Args;
using commands::CallContext;
using commands::json;

// Blocking launcher work on the pool; work that ends abnormally answers "{failure}：{why}". The
// body is a named local before it is awaited (GCC 12 frees a lambda built inside co_await twice).
template <class F>
runtime::Task<Result<json>> off_thread(std::string failure, F body) {
  auto guarded = [body = std::move(body), failure]() -> Result<json> {
    try {
      return body();
    } catch (...) {
      return fail(fmt::format("{}：{}", failure, runtime::detail::describe(std::current_exception())));
    }
  };
  co_return co_await runtime::blocking_flat(failure, std::move(guarded));
}

ApplyRequest apply_request(const Args& args) {
  return ApplyRequest{args.text("platform"), args.texts("argLines"), args.boolean("confirmExternalOptions"),
                      args.text("reviewFingerprint")};
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_blocking("detect_platforms_cmd",
                         [](CallContext&, const Args&) -> Result<json> { return to_json(detect()); });
  registry.bind_blocking("game_running",
                         [](CallContext&, const Args&) -> Result<json> { return json(game_process_running()); });
  registry.bind_blocking("steam_running",
                         [](CallContext&, const Args&) -> Result<json> { return json(steam_running()); });
  registry.bind_blocking("set_ea_game_path", [](CallContext&, const Args& args) -> Result<json> {
    return json(VARO_TRY(set_ea_game_path(args.text("gamePath"))));
  });
  registry.bind_blocking("list_launch_snapshots", [](CallContext&, const Args& args) -> Result<json> {
    const auto rows = VARO_TRY(list_snapshots(args.text("platform")));
    json out = json::array();
    for (const auto& r : rows) {
      ojson o = ojson::object();
      o["id"] = r.id;
      o["created_at"] = r.created_at;
      o["platform"] = r.platform;
      o["file_count"] = r.file_count;
      out.push_back(o);
    }
    return out;
  });
  registry.bind_blocking("restore_launch_snapshot", [](CallContext&, const Args& args) -> Result<json> {
    return VARO_TRY(restore_launch_snapshot(args.text("snapshotId")));
  });
  registry.bind_async("check_launch_live_state", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto body = [platform = args.text("platform")]() -> Result<json> { return VARO_TRY(live_state(platform)); };
    co_return co_await off_thread("实况核验任务执行失败", std::move(body));
  });
  registry.bind_async("inspect_launch_target", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto body = [platform = args.text("platform"), lines = args.texts("argLines")]() -> Result<json> {
      return review_json(VARO_TRY(build_launch_plan(platform, lines)));
    };
    co_return co_await off_thread("审阅任务执行失败", std::move(body));
  });
  registry.bind_async("apply_launch_plan", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto body = [req = apply_request(args)]() -> Result<json> { return VARO_TRY(apply_plan(req)); };
    co_return co_await off_thread("应用任务执行失败", std::move(body));
  });
  registry.bind_async("apply_and_launch", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto body = [req = apply_request(args)]() -> Result<json> {
      const ojson applied = VARO_TRY(apply_plan(req));
      // One launch argument per line, so each is checked on its own.
      auto lines = validate_arg_lines(req.arg_lines);
      auto launched = launch(req.platform, joined_lines(lines ? *lines : std::vector<std::string>{}));
      ojson out = ojson::object();
      out["apply"] = applied;
      if (launched) {
        out["launch"] = launched->result;
        out["launch_error"] = nullptr;
      } else {
        ojson l = ojson::object();
        l["platform"] = req.platform;
        l["request_sent"] = false;
        l["message"] = "启动方案已应用，但未能发送启动请求。";
        out["launch"] = std::move(l);
        out["launch_error"] = launched.error();
      }
      return out;
    };
    co_return co_await off_thread("应用任务执行失败", std::move(body));
  });
  registry.bind_async("launch_only", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto body = [platform = args.text("platform"), options = args.opt_text("options")]() -> Result<json> {
      return VARO_TRY(launch(platform, options)).result;
    };
    co_return co_await off_thread("启动任务执行失败", std::move(body));
  });
  registry.bind_async("quit_steam", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return json(VARO_TRY(quit_steam_staged())); };
    co_return co_await off_thread("退出 Steam 任务执行失败", std::move(body));
  });
  registry.bind_async("launch_steam_client", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return json(VARO_TRY(start_steam_client())); };
    co_return co_await off_thread("启动 Steam 任务执行失败", std::move(body));
  });
}

}  // namespace varo::launcher
