#include "replay/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/claims.hpp"
#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg.hpp"
#include "media/encode/file_ops.hpp"
#include "media/recording_settings.hpp"
#include "media/sources.hpp"
#include "platform/hotkey_text.hpp"
#include "replay/buffer_control.hpp"
#include "replay/process_watch.hpp"
#include "replay/session.hpp"
#include "replay/settings.hpp"

namespace varo::replay {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::varo::commands::Args;
using ::varo::commands::CallContext;

namespace {

json status_json(ReplayState& state) { return session::status(*state.shared).to_json(); }

Result<json> replay_settings_get(CallContext&, const Args&) { return commands::load_settings().to_json(); }

Result<json> replay_settings_save(CallContext& ctx, const Args& args) {
  auto settings = ReplaySettings::from_value(args.value("settings"));
  if (!settings) return fail(::varo::commands::invalid_args("settings", ctx.command, settings.error()));
  auto saved = commands::save_settings(*settings);
  if (!saved) return fail(saved.error());
  if (ctx.app) process_watch::apply(*ctx.app);
  return saved->to_json();
}

Result<json> replay_status(CallContext& ctx, const Args&) { return status_json(ctx.state_as<ReplayState>()); }

Result<json> replay_open_dir(CallContext& ctx, const Args&) {
  const fs::path dir = commands::resolved_dir(ctx.state_as<ReplayState>()).first;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建目录失败：{}", text::error_code_text(ec)));
  // The desktop's file manager stands in for Explorer: one argument, the folder.
  process::Spec spec{.program = "xdg-open", .args = {dir.string()}};
  if (auto r = process::launch_detached(spec); !r) return fail(fmt::format("打开目录失败：{}", r.error()));
  return json(nullptr);
}

Result<json> replay_resolved_dir(CallContext&, const Args&) {
  const auto s = commands::load_settings();
  const std::string dir = s.saveDir ? std::string(text::trim_unicode(*s.saveDir)) : std::string();
  return json(dir.empty() ? text::lossy_utf8(media::settings::default_save_dir().string()) : dir);
}

Result<json> replay_recent(CallContext& ctx, const Args&) {
  return json(commands::list_recent(commands::resolved_dir(ctx.state_as<ReplayState>()).first));
}

Result<json> replay_recorder_busy(CallContext&, const Args&) { return json(media::claims::recording_running()); }

}  // namespace

void register_states(::varo::commands::StateRegistry& states) {
  if (!states.find("ReplayState")) states.manage("ReplayState", std::make_shared<ReplayState>());
}

void register_commands(::varo::commands::CommandRegistry& registry) {
  registry.bind_sync("replay_settings_get", replay_settings_get);
  registry.bind_sync("replay_settings_save", replay_settings_save);
  registry.bind_sync("replay_status", replay_status);
  registry.bind_sync("replay_open_dir", replay_open_dir);
  registry.bind_sync("replay_resolved_dir", replay_resolved_dir);
  registry.bind_sync("replay_recent", replay_recent);
  registry.bind_sync("replay_recorder_busy", replay_recorder_busy);
  registry.bind_async("replay_start", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<ReplayState>(ctx.state);
    auto st = co_await commands::start(state, std::nullopt);
    if (!st) co_return fail(st.error());
    co_return st->to_json();
  });
  registry.bind_async("replay_stop", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<ReplayState>(ctx.state);
    // Named first: GCC 12 destroys a closure built in a coroutine call's arguments twice.
    auto work = [state] {
      commands::stop_session(*state);
      return session::status(*state->shared);
    };
    auto st = co_await runtime::blocking("replay_stop", std::move(work));
    if (!st) co_return fail(st.error());
    co_return st->to_json();
  });
  registry.bind_async("replay_save_now", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<ReplayState>(ctx.state);
    auto work = [state] { return commands::save_now(*state); };
    auto r = co_await runtime::blocking_flat("replay_save_now", std::move(work));
    if (!r) co_return fail(r.error());
    co_return json(*r);
  });
}

}  // namespace varo::replay
