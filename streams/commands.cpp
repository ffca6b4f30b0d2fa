#include "streams/commands.hpp"

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "streams/preview.hpp"
#include "streams/status_fetch.hpp"

namespace varo::streams {

namespace {
using commands::Args;
using commands::CallContext;

// The rooms argument read as the dispatcher reports a bad argument, before the command runs.
Result<std::vector<StreamQuery>> read_queries(const json& raw) {
  std::vector<StreamQuery> out;
  auto bad = [](const std::string& m) { return fail(commands::invalid_args("queries", "stream_status_batch", m)); };
  if (!raw.is_array()) return bad(fmt::format("invalid type: {}, expected a sequence", jsonutil::describe_found(raw)));
  for (const auto& q : raw) {
    if (!q.is_object())
      return bad(fmt::format("invalid type: {}, expected struct StreamQuery", jsonutil::describe_found(q)));
    StreamQuery one;
    for (auto [name, field] : {std::pair{"platform", &one.platform}, std::pair{"roomId", &one.room_id}}) {
      auto it = q.find(name);
      if (it == q.end()) return bad(fmt::format("missing field `{}`", name));
      if (!it->is_string())
        return bad(fmt::format("invalid type: {}, expected a string", jsonutil::describe_found(*it)));
      *field = it->get<std::string>();
    }
    out.push_back(std::move(one));
  }
  return out;
}
}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("stream_status_batch", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto queries = read_queries(args.value("queries"));
    if (!queries) co_return fail(queries.error());
    co_return co_await stream_status_batch(std::move(*queries), args.opt_boolean("force").value_or(false));
  });
  registry.bind_async("stream_preview_begin", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_begin(stream_preview::states_of(*ctx.app), args.text("platform"),
                                                   args.text("roomId"));
  });
  registry.bind_async("stream_preview_warm", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_warm(stream_preview::states_of(*ctx.app), args.text("platform"),
                                                  args.text("roomId"));
  });
  registry.bind_async("stream_preview_end", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    co_return stream_preview::stream_preview_end(stream_preview::states_of(*ctx.app));
  });
}

void register_states(commands::StateRegistry& states) { stream_preview::register_states(states); }

}  // namespace varo::streams
