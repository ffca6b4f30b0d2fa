#include "net/commands.hpp"

#include "net/proxy.hpp"

namespace varo::net {

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("get_custom_proxy", [](commands::CallContext&, const commands::Args&) -> Result<commands::json> {
    return commands::json(get_custom_proxy());
  });
  registry.bind_sync("set_custom_proxy",
                     [](commands::CallContext&, const commands::Args& args) -> Result<commands::json> {
                       VARO_TRY(set_custom_proxy(args.text("proxy")));
                       return commands::json(nullptr);
                     });
}

}  // namespace varo::net
