#include "streams/commands.hpp"

#include "streams/preview.hpp"
#include "streams/status_fetch.hpp"

namespace varo::streams {

namespace {
using commands::Args;
using commands::CallContext;
}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("stream_status_batch", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    std::vector<StreamQuery> queries;
    for (const auto& q : args.value("queries")) queries.push_back(StreamQuery{q.at("platform").get<std::string>(), q.at("roomId").get<std::string>()});
    co_return co_await stream_status_batch(std::move(queries), args.opt_boolean("force").value_or(false));
  });
  registry.bind_async("stream_preview_begin", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_begin(stream_preview::states_of(*ctx.app), args.text("platform"), args.text("roomId"));
  });
  registry.bind_async("stream_preview_warm", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_warm(stream_preview::states_of(*ctx.app), args.text("platform"), args.text("roomId"));
  });
  registry.bind_async("stream_preview_end", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_end(stream_preview::states_of(*ctx.app));
  });
}

void register_states(commands::StateRegistry& states) { stream_preview::register_states(states); }

}  // namespace varo::streams
