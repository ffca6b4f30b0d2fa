#include "app/core_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/watchdog_switch.hpp"
#include "core/applog.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace varo::app {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using commands::Args;
using commands::CallContext;

namespace {

Result<json> logs_tail(CallContext&, const Args& args) {
  std::uint64_t max = 262'144;
  if (auto v = args.opt_u64("maxBytes")) max = std::clamp<std::uint64_t>(*v, 1'024, 2'097'152);
  return json(applog::read_log_tail(max));
}

Result<json> logs_info(CallContext&, const Args&) {
  auto dir = applog::logs_dir();
  if (!dir) return json{{"path", nullptr}, {"size", 0}};
  std::uint64_t size = 0;
  for (const auto& f : applog::list_log_files(*dir)) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    if (!ec) size += n;
  }
  return json{{"path", paths::display(*dir / applog::kMainFile)}, {"size", size}};
}

Result<json> logs_open_dir(CallContext&, const Args&) {
  auto dir = applog::logs_dir();
  if (!dir) return fail("找不到日志目录");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("创建日志目录失败：{}", text::error_code_text(ec)));
  // The desktop's file manager stands in for Explorer here.
  process::Spec spec{.program = "xdg-open", .args = {paths::display(*dir)}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  if (auto r = process::launch_detached(spec); !r) return fail(fmt::format("打开日志目录失败：{}", r.error()));
  applog::log("info", "applog", fmt::format("已在文件管理器中打开日志目录 {}", paths::display(*dir)));
  return json(paths::display(*dir));
}

Result<json> watchdog_state(CallContext&, const Args&) { return watchdog::state_json(watchdog::state()); }

Result<json> set_watchdog_enabled(CallContext&, const Args& args) {
  bool enabled = args.boolean("enabled");
  VARO_TRY(watchdog::set_enabled(enabled));
  return watchdog::state_json(enabled);
}

}  // namespace

void register_core_commands(commands::CommandRegistry& r) {
  r.bind_sync("logs_tail", logs_tail);
  r.bind_sync("logs_info", logs_info);
  r.bind_sync("logs_open_dir", logs_open_dir);
  r.bind_sync("watchdog_state", watchdog_state);
  r.bind_sync("set_watchdog_enabled", set_watchdog_enabled);
}

}  // namespace varo::app
