#include "news/ea_recap.hpp"

#include <locale.h>
#include <wctype.h>

#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/player_stats.hpp"
#include "news/stats_api.hpp"
#include "news/stats_text.hpp"

namespace varo::news {

namespace {
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxBody = 524'288;
// Other players' recaps are dropped once this old.
constexpr std::chrono::hours kPruneAge{24 * 30};

bool letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  // Beyond ASCII, the UTF-8 locale's character classes stand for Unicode's.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8 && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

void prune_others(const fs::path& keep) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now()
#ifdef VARO_TEST_BUILD
                   + test_seams::wall_offset()
#endif
      ;
  for (fs::directory_iterator it(keep.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p == keep || p.extension() != ".json" || !it->is_regular_file(ec)) continue;
    auto when = fs::last_write_time(p, ec);
    if (!ec && now - when > kPruneAge) fs::remove(p, ec);
  }
}

void write_entry(const std::string& ea_id, const json& payload) {
  auto path = ea_recap::cache_file_path(ea_id);
  if (!path) return;
  const json entry = {{"fetched_at", test_seams::unix_secs()}, {"payload", payload}};
  atomic_file::Options options;
  options.names = atomic_file::dotted_names();
  // A failed write costs only a later request; nothing to report.
  if (atomic_file::write_file_atomic(*path, entry.dump(), options)) prune_others(*path);
}

}  // namespace

namespace ea_recap {

// One player's season recap answer.
const state_file::Kind kCacheKind{"ea-recap-cache/<玩家>.json", "赛季回顾缓存", "news", 4u << 20};

std::string cache_file_name(const std::string& ea_id) {
  std::string sanitised;
  for (std::size_t i = 0; i < ea_id.size();) {
    const auto step = text::decode_utf8(ea_id, i);
    if (step.valid && (letter_or_digit(step.cp) || step.cp == '-' || step.cp == '.'))
      sanitised.append(ea_id, i, step.len);
    else sanitised.push_back('_');
    i += step.len;
  }
  return fmt::format("{}-{:016x}.json", sanitised, digest::siphash13(ea_id + '\xFF'));
}

Result<fs::path> cache_file_path(const std::string& ea_id) {
  auto root = paths::app_roaming_dir();
  if (!root) return fail("无法确定应用数据目录");
  const fs::path folder = *root / "ea-recap-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(text::error_code_text(ec));
  return folder / cache_file_name(ea_id);
}

std::optional<CacheEntry> read_entry(const fs::path& file) {
  auto read = state_file::read(kCacheKind, file);
  if (!read.has_text()) return std::nullopt;
  json doc = json::parse(read.text, nullptr, false);
  if (!doc.is_object() || !doc.contains("payload")) return std::nullopt;
  auto at = doc.find("fetched_at");
  if (at == doc.end() || !at->is_number_unsigned()) return std::nullopt;
  return CacheEntry{at->get<std::uint64_t>(), std::move(doc["payload"])};
}

}  // namespace ea_recap

runtime::Task<Result<json>> ea_recap_stats(std::string player) {
  auto id = validate_ea_id(player);
  if (!id) co_return fail(std::move(id.error()));

  if (auto path = ea_recap::cache_file_path(*id))
    if (auto entry = ea_recap::read_entry(*path)) {
      const auto now = test_seams::unix_secs();
      const auto age = entry->fetched_at > now ? 0 : now - entry->fetched_at;
      if (age <= ea_recap::kFreshSecs)
        co_return json{{"fetched_at", entry->fetched_at}, {"data", std::move(entry->payload)}};
    }

  auto r = co_await fetch_via_routes_plain(
      fmt::format("{}/player/{}/stats", endpoints().publisher_stats, percent_encode_component(*id)), {},
      kProgramUserAgent, recap_query(), kDataSourceTimeoutSecs, kMaxBody);
  if (!r) co_return fail(std::move(r.error()));
  switch (r->status) {
    case 200: break;
    case 206:
      co_return fail(
          "EA 官方接口未能确认这个名字的档案：可能不存在，也可能是账号未公开战绩数据。请检查 EA ID 拼写；若为本人账号，可在 EA 官网统计数据页开启数据展示。");
    case 400: co_return fail("EA 接口参数错误（可能赛季事件已更新，请升级工具箱后重试）");
    default: {
      const std::string excerpt(text::trim_unicode(body_snippet(r->body)));
      co_return fail(excerpt.empty() ? fmt::format("EA 接口请求失败（HTTP {}）", r->status)
                                     : fmt::format("EA 接口请求失败（HTTP {}）：{}", r->status, excerpt));
    }
  }
  json doc;
  try {
    doc = json::parse(r->body);
  } catch (const json::exception& e) {
    co_return fail(text::with_detail("EA 响应解析失败：", e.what()));
  }
  auto summary = doc.is_object() ? doc.find("playerStatsSummary") : doc.end();
  if (!doc.is_object() || summary == doc.end() || !summary->is_object())
    co_return fail("EA 返回数据缺少 playerStatsSummary，请稍后重试");
  const auto fetched_at = test_seams::unix_secs();
  write_entry(*id, doc);
  co_return json{{"fetched_at", fetched_at}, {"data", std::move(doc)}};
}

}  // namespace varo::news
