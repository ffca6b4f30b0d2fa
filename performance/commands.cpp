#include "performance/commands.hpp"

#include <algorithm>

#include "core/runtime.hpp"
#include "performance/background.hpp"
#include "performance/capability.hpp"
#include "performance/diagnostics.hpp"
#include "performance/process.hpp"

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
                    {"Varo Vodorez 当前保持普通权限运行", "高风险优化与反作弊相关操作不在第一阶段范围内",
                     "所有写入必须先预览并保存可恢复原值"});
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("performance_capabilities",
                     [](CallContext&, const Args&) -> Result<json> { return capabilities_json(); });
  registry.bind_async("performance_background_processes", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto list = co_await runtime::blocking("后台进程列表", [] { return auto_mode::check_suppressible(); });
    // A listing that could not run answers an empty list, never an error.
    co_return auto_mode::background_list_json(list ? *list : std::vector<auto_mode::BackgroundProcess>{});
  });
  registry.bind_async("performance_audit", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto audit = co_await runtime::blocking("性能审计", [] { return run_audit(); });
    // The audit has no failure of its own: a task that ended without a result answers a substitute.
    if (!audit) co_return audit_json({}, {}, 0, 0, {"审计任务执行失败"});
    co_return *audit;
  });
}

}  // namespace varo::performance
