#include "performance/commands.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/runtime.hpp"
#include "performance/auto_mode.hpp"
#include "performance/background.hpp"
#include "performance/capability.hpp"
#include "performance/diagnostics.hpp"
#include "performance/engine.hpp"
#include "performance/plan.hpp"
#include "performance/process_tuning.hpp"
#include "performance/status.hpp"

namespace varo::performance {

using commands::Args;
using commands::CallContext;
using commands::json;

namespace {

json audit_json(const GameProcessIdentity& identity, const std::vector<diagnostics::ProbeResult>& probes,
                std::size_t writable, std::size_t blocked, std::vector<std::string> notes) {
  json o;
  o["schemaVersion"] = 2;
  o["platformSupported"] = true;
  o["writableCapabilities"] = writable;
  o["blockedCapabilities"] = blocked;
  o["varoProcess"] = identity_json(identity);
  o["probes"] = json::array();
  for (const auto& p : probes) o["probes"].push_back(diagnostics::probe_json(p));
  o["notes"] = std::move(notes);
  return o;
}

json run_audit() {
  const auto catalogue = capability_catalogue();
  const auto identity = auto_mode::find_varo_process();
  const auto writable = static_cast<std::size_t>(
      std::count_if(catalogue.begin(), catalogue.end(), [](const CapabilityInfo& c) { return c.writable; }));
  return audit_json(identity, diagnostics::run_probes(identity), writable, catalogue.size() - writable,
                    {::geteuid() == 0 ? "Varo Vodorez 当前以 root 身份运行" : "Varo Vodorez 当前保持普通权限运行",
                     "高风险优化与反作弊相关操作不在第一阶段范围内", "所有写入必须先预览并保存可恢复原值"});
}

// An optional list argument: absent or null is "not given"; an empty list is given.
Result<std::optional<std::vector<Capability>>> capability_list(const Args& args, std::string_view command) {
  const auto& v = args.value("selectedCapabilities");
  if (v.is_null()) return std::optional<std::vector<Capability>>{};
  if (!v.is_array()) return fail(commands::invalid_args("selectedCapabilities", command, "expected a list"));
  std::vector<Capability> out;
  for (const auto& e : v) {
    auto c = capability_from_json(nlohmann::ordered_json(e));
    if (!c) return fail(commands::invalid_args("selectedCapabilities", command, c.error()));
    out.push_back(*c);
  }
  return std::optional{std::move(out)};
}

Result<std::optional<std::vector<std::uint32_t>>> pid_list(const Args& args, std::string_view command) {
  const auto& v = args.value("backgroundPids");
  if (v.is_null()) return std::optional<std::vector<std::uint32_t>>{};
  if (!v.is_array()) return fail(commands::invalid_args("backgroundPids", command, "expected a list"));
  std::vector<std::uint32_t> out;
  for (const auto& e : v) {
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > UINT32_MAX)
      return fail(commands::invalid_args("backgroundPids", command, "expected u32"));
    out.push_back(static_cast<std::uint32_t>(e.get<std::uint64_t>()));
  }
  return std::optional{std::move(out)};
}

// Runs transaction work under the lock; a task that ends abnormally (a broken lock included)
// answers `abnormal` with the failure's description.
template <class F>
varo::runtime::Task<Result<json>> locked_task(std::string abnormal, F fn) {
  // Named locals throughout: GCC 12 destroys the captures of a lambda built inside a co_await twice.
  auto work = [fn = std::move(fn), abnormal]() -> Result<json> {
    try {
      auto guard = performance::runtime::lock_transactions();
      auto outcome = fn();
      if (!outcome) return fail(outcome.error());
      return json(outcome_json(*outcome));
    } catch (const std::exception& e) {
      return fail(text::with_detail(abnormal, e.what()));
    }
  };
  auto r = co_await varo::runtime::blocking("性能事务", std::move(work));
  if (!r) co_return fail(fmt::format("{}：{}", abnormal, r.error()));
  co_return std::move(*r);
}

varo::runtime::Task<Result<json>> restore_command(Args args, std::string refusal, std::string success,
                                                  std::string abnormal, std::string log_form) {
  Result<json> r = fail(refusal);
  if (args.boolean("confirmed")) {
    auto restore = [success] { return performance::runtime::restore_active(success); };
    r = co_await locked_task(abnormal, std::move(restore));
  }
  if (!r) applog::log("warn", "performance", fmt::format(fmt::runtime(log_form), r.error()));
  co_return r;
}

Result<json> run_diagnostics() {
  const auto now = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  const auto path = VARO_TRY(performance::runtime::snapshot_path());
  nlohmann::ordered_json active = nullptr;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !ec) {
    const auto read = VARO_TRY(read_snapshot_file(path));
    if (const auto* current = std::get_if<SnapshotCurrent>(&read))
      active = nlohmann::ordered_json::parse(serialize_snapshot(current->snapshot));
  }
  nlohmann::ordered_json o;
  o["schemaVersion"] = 2;
  o["generatedAtUnixMs"] = now;
  o["platform"] = "linux";
  o["status"] = status_json(current_status());
  o["capabilities"] = capabilities_json();
  o["activeSnapshot"] = std::move(active);
  return json(o);
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("performance_preview", [](CallContext, Args args) -> varo::runtime::Task<Result<json>> {
    if (auto mode = deserialize_plan_mode(args.value("mode")); !mode)
      co_return fail(commands::invalid_args("mode", "performance_preview", mode.error()));
    auto selected = capability_list(args, "performance_preview");
    if (!selected) co_return fail(selected.error());
    auto pids = pid_list(args, "performance_preview");
    if (!pids) co_return fail(pids.error());
    auto build = [sel = *selected, bg = *pids]() -> Result<PreviewPlan> {
      const auto game = auto_mode::find_varo_process();
      std::optional<PlanGame> g;
      if (game.processId) g = PlanGame{*game.processId, game.executablePath};
      return build_plan(g, static_cast<std::uint64_t>(atomic_file::now_unix_ms()), sel, bg);
    };
    auto plan = co_await varo::runtime::blocking("预览生成", std::move(build));
    if (!plan) co_return fail(fmt::format("预览生成任务执行失败：{}", plan.error()));
    if (!*plan) co_return fail(plan->error());
    performance::runtime::remember_preview(**plan);
    co_return json(plan_json(**plan));
  });
  registry.bind_async("performance_apply", [](CallContext, Args args) -> varo::runtime::Task<Result<json>> {
    auto selected = capability_list(args, "performance_apply");
    if (!selected) co_return fail(selected.error());
    auto pids = pid_list(args, "performance_apply");
    if (!pids) co_return fail(pids.error());
    auto apply = [id = args.text("planId"), confirmed = args.boolean("confirmed"), sel = *selected, bg = *pids] {
      return performance::runtime::apply_plan(id, confirmed, sel, bg, std::nullopt);
    };
    co_return co_await locked_task("应用任务执行失败", std::move(apply));
  });
  registry.bind_async("performance_restore", [](CallContext, Args args) -> varo::runtime::Task<Result<json>> {
    co_return co_await restore_command(std::move(args), "必须明确确认后才能恢复系统原值", "系统原值已恢复",
                                       "恢复任务执行失败", "手动恢复失败：{}");
  });
  registry.bind_async("performance_recover", [](CallContext, Args args) -> varo::runtime::Task<Result<json>> {
    co_return co_await restore_command(std::move(args), "必须明确确认后才能恢复异常事务", "异常事务已恢复",
                                       "异常恢复任务执行失败", "手动异常恢复失败：{}");
  });
  registry.bind_async("performance_diagnostics", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto r = co_await varo::runtime::blocking("诊断数据收集", [] { return run_diagnostics(); });
    if (!r) co_return fail(fmt::format("诊断数据收集失败：{}", r.error()));
    co_return std::move(*r);
  });
  registry.bind_async("performance_status", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto status = co_await varo::runtime::blocking("状态检查", [] { return current_status(); });
    if (!status) co_return fail(fmt::format("状态检查任务执行失败：{}", status.error()));
    co_return json(status_json(*status));
  });
  registry.bind_sync("performance_capabilities",
                     [](CallContext&, const Args&) -> Result<json> { return capabilities_json(); });
  registry.bind_async("performance_background_processes", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto list = co_await varo::runtime::blocking("后台进程列表", [] { return auto_mode::check_suppressible(); });
    // A listing that could not run answers an empty list, never an error.
    co_return auto_mode::background_list_json(list ? *list : std::vector<auto_mode::BackgroundProcess>{});
  });
  registry.bind_async("auto_game_mode_status", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto r = co_await varo::runtime::blocking("自动模式状态", [] { return json(auto_mode::status_json()); });
    if (!r) co_return fail(fmt::format("读取自动模式状态失败：{}", r.error()));
    co_return std::move(*r);
  });
  registry.bind_async("auto_game_mode_config", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto r = co_await varo::runtime::blocking("自动模式配置", [] { return auto_mode::load_config(); });
    if (!r) co_return fail(fmt::format("读取自动模式配置失败：{}", r.error()));
    if (!*r) co_return fail(r->error());
    co_return json(auto_mode::config_json(**r));
  });
  registry.bind_async("auto_game_mode_set_config", [](CallContext, Args args) -> varo::runtime::Task<Result<json>> {
    // The table has checked the types; the plan mode's own reader decides on its value before any
    // work starts.
    if (const auto& mode = args.value("optimizeMode"); !mode.is_null())
      if (auto m = deserialize_plan_mode(mode); !m)
        co_return fail(commands::invalid_args("optimizeMode", "auto_game_mode_set_config", m.error()));
    // A named local: GCC 12 destroys the captures of a lambda built inside a co_await twice.
    auto save = [enabled = args.boolean("enabled"), list = args.texts("whitelist")] {
      try {
        return auto_mode::set_config(enabled, list);
      } catch (const std::exception& e) {
        return Result<auto_mode::AutoGameModeConfig>(fail(text::with_detail("保存自动模式配置失败", e.what())));
      }
    };
    auto r = co_await varo::runtime::blocking("自动模式配置保存", std::move(save));
    if (!r) co_return fail(fmt::format("保存自动模式配置失败：{}", r.error()));
    if (!*r) co_return fail(r->error());
    co_return json(auto_mode::config_json(**r));
  });
  registry.bind_async("performance_audit", [](CallContext, Args) -> varo::runtime::Task<Result<json>> {
    auto audit = co_await varo::runtime::blocking("性能审计", [] { return run_audit(); });
    // The audit has no failure of its own: a task that ended without a result answers a substitute.
    if (!audit) co_return audit_json({}, {}, 0, 0, {"审计任务执行失败"});
    co_return *audit;
  });
}

}  // namespace varo::performance
