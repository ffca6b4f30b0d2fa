#include "esports/commands.hpp"

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "esports/load.hpp"
#include "esports/scoreboard.hpp"

namespace varo::esports {

namespace {
using algs_matrix::MatrixQuery;
using commands::Args;
using commands::CallContext;
using commands::json;

// The queries read as the dispatcher reports a bad argument, before any query runs.
Result<std::vector<MatrixQuery>> read_queries(const json& raw) {
  std::vector<MatrixQuery> out;
  auto bad = [](const std::string& m) { return fail(commands::invalid_args("queries", "algs_matrix_batch", m)); };
  if (!raw.is_array()) return bad(fmt::format("invalid type: {}, expected a sequence", jsonutil::describe_found(raw)));
  for (const auto& q : raw) {
    if (!q.is_object())
      return bad(fmt::format("invalid type: {}, expected struct MatrixQuery", jsonutil::describe_found(q)));
    MatrixQuery one;
    for (auto [name, field] :
         {std::pair{"league", &one.league}, std::pair{"region", &one.region}, std::pair{"split", &one.split},
          std::pair{"stage", &one.stage}, std::pair{"day", &one.day}}) {
      auto it = q.find(name);
      if (it == q.end()) return bad(fmt::format("missing field `{}`", name));
      if (!it->is_string())
        return bad(fmt::format("invalid type: {}, expected a string", jsonutil::describe_found(*it)));
      *field = it->get<std::string>();
    }
    if (auto it = q.find("immutable"); it != q.end() && !it->is_null()) {
      if (!it->is_boolean())
        return bad(fmt::format("invalid type: {}, expected a boolean", jsonutil::describe_found(*it)));
      one.immutable = it->get<bool>();
    }
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("algs_content_cached", [](CallContext&, const Args&) -> Result<json> {
    auto path = VARO_TRY(algs::content_cache_path());
    auto cache = VARO_TRY(algs::read_content_cache(path));
    return json::parse(algs::content_cache_text(cache));
  });
  registry.bind_async("algs_content_sync", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return (co_await algs::sync_content_pack());
  });
  registry.bind_async("algs_calendar", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto text = co_await algs::load_calendar_feed();
    if (!text) co_return fail(text.error());
    co_return json(std::move(*text));
  });
  registry.bind_async("algs_scoreboard", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto board = co_await algs::fetch_scoreboard(args.opt_text("region"), args.opt_text("league"), args.opt_text("day"),
                                                 args.opt_text("split"));
    if (!board) co_return fail(board.error());
    co_return algs::scoreboard_json(*board);
  });
  registry.bind_async("algs_poi_draft", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return (co_await algs::load_poi_draft());
  });
  registry.bind_async("algs_champions", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return (co_await algs::load_champions(args.opt_boolean("force").value_or(false)));
  });
  registry.bind_async("algs_bracket", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return (co_await algs_matrix::load_bracket(args.opt_text("league").value_or(""),
                                                  args.opt_text("split").value_or(""),
                                                  args.opt_boolean("force").value_or(false)));
  });
  registry.bind_async("algs_matrix", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    MatrixQuery q{args.opt_text("league").value_or(""),    args.opt_text("region").value_or(""),
                  args.opt_text("split").value_or(""),     args.opt_text("stage").value_or("Finals"),
                  args.opt_text("day").value_or("Finals"), args.opt_boolean("immutable").value_or(false)};
    auto r = co_await algs_matrix::load_matrix(std::move(q), args.opt_boolean("force").value_or(false));
    if (!r) co_return fail(r.error());
    co_return std::move(r->second);
  });
  registry.bind_async("algs_matrix_batch", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto queries = read_queries(args.value("queries"));
    if (!queries) co_return fail(queries.error());
    co_return (co_await algs_matrix::load_matrix_batch(std::move(*queries), args.opt_boolean("force").value_or(false)));
  });
}

}  // namespace varo::esports
