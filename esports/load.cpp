#include "esports/load.hpp"

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "esports/bracket.hpp"
#include "esports/cache.hpp"
#include "esports/matrix.hpp"
#include "esports/params.hpp"
#include "net/request_helpers.hpp"

namespace varo::algs_matrix {

namespace {

using ojson = nlohmann::ordered_json;
constexpr std::uint64_t kFreshSecs = 300;

bool cache_file_lacks(std::string_view key, const char* member) {
  auto path = cache_path("matrix", key);
  if (!path) return false;
  auto raw = jsonutil::read_text(*path);
  if (!raw) return false;
  auto v = ojson::parse(*raw, nullptr, false);
  if (v.is_discarded()) return false;
  if (!v.is_object()) return true;
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return true;
  return !payload->contains(member);
}

bool has_text(const ojson& list) {
  if (!list.is_array()) return false;
  for (const auto& e : list)
    if (e.is_string()) return true;
  return false;
}

}  // namespace

bool cache_file_lacks_bans(std::string_view key) { return cache_file_lacks(key, "bans_by_game"); }
bool cache_file_lacks_maps(std::string_view key) { return cache_file_lacks(key, "maps_by_game"); }

runtime::Task<Result<ojson>> load_bracket(std::string league, std::string split, bool force) {
  if (split.empty() || !is_valid_split(split)) co_return fail(fmt::format("无效的赛季参数：{}", split));
  auto slug = league_slug(league);
  if (!slug) co_return fail(fmt::format("无效的赛事参数：{}", league));
  const std::string key = split + "|" + *slug;
  if (!force) {
    if (auto hit = load_cache_entry("bracket", key, CachePolicy::max_age(kFreshSecs), is_bracket_document))
      co_return std::move(hit->payload);
  }
  auto url = fmt::format("{}/algs/{}/{}/Global/Overview", site_origin(), split, *slug);
  auto page = co_await fetch_data_source(url, kMaxPageBytes);
  if (!page) co_return fail(page.error());
  auto doc = parse_bracket_page(*page);
  if (!doc) co_return fail(doc.error());
  store_cache_entry("bracket", key, *doc, false);
  co_return std::move(*doc);
}

runtime::Task<Result<std::pair<std::string, ojson>>> load_matrix(MatrixQuery q, bool force) {
  const std::string region(text::trim_unicode(q.region)), split(text::trim_unicode(q.split)),
      league(text::trim_unicode(q.league)), stage(text::trim_unicode(q.stage)), day(text::trim_unicode(q.day));
  if (!is_valid_region(region)) co_return fail(fmt::format("无效的赛区参数：{}", q.region));
  if (split.empty() || !is_valid_split(split)) co_return fail(fmt::format("无效的赛季参数：{}", q.split));
  auto slug = league_slug(league);
  if (!slug) co_return fail(fmt::format("无效的赛事参数：{}", q.league));
  if (!is_valid_stage(stage)) co_return fail(fmt::format("无效的阶段参数：{}", q.stage));
  if (!is_valid_day_id(day)) co_return fail(fmt::format("无效的赛程参数：{}", q.day));
  std::string key = fmt::format("{}|{}|{}|{}|{}", split, *slug, region, stage, day);

  if (!force) {
    auto policy = q.immutable ? CachePolicy::permanent_only() : CachePolicy::max_age(kFreshSecs);
    auto check = [](const ojson& v) { return read_matrix_document(v).has_value(); };
    if (auto hit = load_cache_entry("matrix", key, policy, check)) {
      auto matrix = *read_matrix_document(hit->payload);
      bool serve = true;
      if (q.immutable) {
        if (!has_text(matrix["bans_by_game"]) && cache_file_lacks_bans(key)) serve = false;
        else if (!has_text(matrix["maps_by_game"]) && cache_file_lacks_maps(key)) serve = false;
      }
      if (serve) co_return std::pair{std::move(key), std::move(matrix)};
    }
  }
  auto page = co_await fetch_data_source(matrix_page_url(split, *slug, region, stage, day), kMaxPageBytes);
  if (!page) co_return fail(page.error());
  bool every_cell_read = false;
  auto matrix = parse_matrix_page(*page, &every_cell_read);
  if (!matrix) co_return fail(matrix.error());
  // A permanent record is served forever, so only a matrix whose every placement and kills cell
  // was read may become one: a page caught mid-update must not freeze its gaps.
  store_cache_entry("matrix", key, *matrix, q.immutable && every_cell_read);
  co_return std::pair{std::move(key), std::move(*matrix)};
}

runtime::Task<Result<ojson>> load_matrix_batch(std::vector<MatrixQuery> queries, bool force) {
  if (queries.empty()) co_return fail("批量预取列表为空");
  if (queries.size() > kMaxBatchQueries)
    co_return fail(fmt::format("批量预取数量超限：{} > {}", queries.size(), kMaxBatchQueries));
  ojson entries = ojson::array();
  const std::size_t total = queries.size();
  for (std::size_t i = 0; i < total; ++i) {
    if (i > 0) co_await runtime::sleep_for(std::chrono::milliseconds(400));
    const MatrixQuery& q = queries[i];
    auto got = co_await load_matrix(q, force);
    ojson entry = ojson::object();
    if (got) {
      entry["key"] = std::move(got->first);
      entry["ok"] = true;
      entry["error"] = nullptr;
      entry["matrix"] = std::move(got->second);
    } else {
      entry["key"] = fmt::format("{}|{}|{}|{}|{}", q.split, q.league, q.region, q.stage, q.day);
      entry["ok"] = false;
      entry["error"] = got.error();
      entry["matrix"] = nullptr;
    }
    entries.push_back(std::move(entry));
    events::emit_all("algs-prefetch-progress", nlohmann::json::array({i + 1, total}));
  }
  co_return entries;
}

}  // namespace varo::algs_matrix
