#include "liveapi/commands.hpp"

#include <memory>
#include <optional>

#include "liveapi/receiver.hpp"

namespace varo::liveapi {

namespace {

using commands::Args;
using commands::CallContext;

std::shared_ptr<LiveApiState> state_of(const CallContext& ctx) {
  return std::static_pointer_cast<LiveApiState>(ctx.state);
}

runtime::Task<Result<json>> liveapi_start(CallContext ctx, Args args) {
  std::optional<std::uint16_t> port;
  if (auto p = args.opt_u64("port")) port = static_cast<std::uint16_t>(*p);
  auto state = state_of(ctx);
  // Binding waits between its tries, and a stop may be under way: both belong on the blocking pool.
  // Named before the co_await: GCC 12 destroys a capturing lambda built inside one twice.
  auto work = [state, port] { return start_receiver(*state, port, app_callbacks()); };
  auto started = co_await runtime::blocking_flat("启动实时数据接收端", std::move(work));
  if (!started) co_return fail(std::move(started).error());
  co_return started->to_json();
}

runtime::Task<Result<json>> liveapi_status(CallContext ctx, Args) {
  co_return current_status(*state_of(ctx)).to_json();
}

runtime::Task<Result<json>> liveapi_stop(CallContext ctx, Args) {
  auto state = state_of(ctx);
  auto work = [state] { return stop_and_report(*state, app_callbacks()); };
  auto stopped = co_await runtime::blocking("停止实时数据接收端", std::move(work));
  // Stopping cannot fail; should the pool itself refuse, the receiver is stopped here.
  if (!stopped) co_return stop_and_report(*state, app_callbacks()).to_json();
  co_return stopped->to_json();
}

}  // namespace

void register_states(commands::StateRegistry& states) {
  states.manage("LiveApiState", std::make_shared<LiveApiState>());
}

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("liveapi_start", liveapi_start);
  registry.bind_async("liveapi_status", liveapi_status);
  registry.bind_async("liveapi_stop", liveapi_stop);
}

}  // namespace varo::liveapi
