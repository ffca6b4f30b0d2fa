#include "performance/commands.hpp"

#include "core/runtime.hpp"
#include "performance/background.hpp"
#include "performance/capability.hpp"

namespace varo::performance {

using commands::Args;
using commands::CallContext;
using commands::json;

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("performance_capabilities",
                     [](CallContext&, const Args&) -> Result<json> { return capabilities_json(); });
  registry.bind_async("performance_background_processes", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto list = co_await runtime::blocking("后台进程列表", [] { return auto_mode::check_suppressible(); });
    // A listing that could not run answers an empty list, never an error.
    co_return auto_mode::background_list_json(list ? *list : std::vector<auto_mode::BackgroundProcess>{});
  });
}

}  // namespace varo::performance
