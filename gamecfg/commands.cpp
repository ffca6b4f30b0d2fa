#include "gamecfg/commands.hpp"

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "gamecfg/bodies.hpp"

namespace varo::gamecfg {

namespace {

using commands::Args;
using commands::CallContext;

// Runs a body on a blocking worker; a body that ends abnormally becomes "{failure}：{why}". The
// bodies are named locals before they are awaited: GCC 12 frees a capturing lambda built inside a
// co_await expression twice.
template <class F>
runtime::Task<Result<json>> on_worker(const char* failure, F body) {
  auto guarded = [body = std::move(body), failure]() -> Result<json> {
    try {
      return body();
    } catch (...) {
      return fail(fmt::format("{}：{}", failure, runtime::detail::describe(std::current_exception())));
    }
  };
  co_return co_await runtime::blocking_flat(failure, std::move(guarded));
}

// An object whose members are all texts, as the command's argument; the bridge's argument error
// otherwise.
Status text_object(const Args& args, std::string_view key, std::string_view command) {
  const json& v = args.value(key);
  if (!v.is_object())
    return fail(commands::invalid_args(key, command,
                                       fmt::format("invalid type: {}, expected a map", jsonutil::describe_found(v))));
  for (const auto& [k, member] : v.items())
    if (!member.is_string())
      return fail(commands::invalid_args(
          key, command, fmt::format("invalid type: {}, expected a string", jsonutil::describe_found(member))));
  return {};
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("read_profile_cfg", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return read_profile_cfg(); };
    co_return co_await on_worker("读取任务执行失败", std::move(body));
  });
  registry.bind_async("write_profile_cfg", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    VARO_CO_TRY(text_object(args, "patches", "write_profile_cfg"));
    json patches = args.value("patches");
    auto body = [patches] { return write_profile_cfg(patches); };
    co_return co_await on_worker("写入任务执行失败", std::move(body));
  });
  registry.bind_async("restore_profile_cfg", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return restore_profile_cfg(); };
    co_return co_await on_worker("恢复任务执行失败", std::move(body));
  });
  registry.bind_async("profile_cfg_status",
                      [](CallContext, Args) -> runtime::Task<Result<json>> { co_return profile_cfg_status(); });
  registry.bind_async("profile_lock_enable", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    VARO_CO_TRY(text_object(args, "keys", "profile_lock_enable"));
    json keys = args.value("keys");
    const bool guard = args.boolean("readOnlyGuard");
    auto body = [keys, guard] { return profile_lock_enable(keys, guard); };
    co_return co_await on_worker("锁定任务执行失败", std::move(body));
  });
  registry.bind_async("profile_lock_disable", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return profile_lock_disable(); };
    co_return co_await on_worker("解锁任务执行失败", std::move(body));
  });
  registry.bind_async("profile_lock_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return profile_lock_status(); };
    auto r = co_await on_worker("读取任务执行失败", std::move(body));
    co_return r ? std::move(*r) : profile_lock_status_disabled();
  });
  registry.bind_async("varo_save_path_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return save_path_status(); };
    co_return co_await on_worker("读取任务执行失败", std::move(body));
  });
  registry.bind_async("varo_save_path_set", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    std::string dir = args.text("dir");
    auto body = [dir] { return save_path_set(dir); };
    co_return co_await on_worker("保存任务执行失败", std::move(body));
  });
  registry.bind_async("varo_save_path_clear", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return save_path_clear(); };
    co_return co_await on_worker("清除任务执行失败", std::move(body));
  });
  registry.bind_async("read_videoconfig", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return read_videoconfig(); };
    co_return co_await on_worker("读取任务执行失败", std::move(body));
  });
  registry.bind_async("write_videoconfig", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    json settings = args.value("settings");
    auto body = [settings] { return write_videoconfig(settings); };
    co_return co_await on_worker("写入任务执行失败", std::move(body));
  });
  registry.bind_async("restore_videoconfig", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return restore_videoconfig(); };
    co_return co_await on_worker("恢复任务执行失败", std::move(body));
  });
  registry.bind_async("videoconfig_status",
                      [](CallContext, Args) -> runtime::Task<Result<json>> { co_return videoconfig_status(); });
}

}  // namespace varo::gamecfg
