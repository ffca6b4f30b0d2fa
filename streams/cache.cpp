#include "streams/cache.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

namespace varo::streams {

namespace fs = std::filesystem;

std::string cache_file_name(std::string_view key) {
  std::string name;
  for (std::size_t i = 0; i < key.size();) {
    auto step = text::decode_utf8(key, i);
    std::size_t len = step.len == 0 ? 1 : step.len;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '.')) name.push_back(static_cast<char>(c));
    else name.push_back('_');
    i += len;
  }
  return name + ".json";
}

Result<fs::path> cache_file_path(std::string_view key) {
  auto root = paths::app_roaming_dir();
  if (!root) return fail("无法确定应用数据目录");
  fs::path folder = *root / "stream-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(text::error_code_text(ec));
  return folder / cache_file_name(key);
}

std::optional<CacheEntry> read_cache_entry(std::string_view key) {
  auto path = cache_file_path(key);
  if (!path) return std::nullopt;
  auto text = jsonutil::read_text(*path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  // Strict: one object, nothing after it, no member twice (anywhere in the document).
  auto doc = jsonutil::parse_strict(*text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const auto& v = doc->value;
  auto fetched = v.find("fetched_at");
  auto result = v.find("result");
  if (fetched == v.end() || result == v.end() || !fetched->is_number_unsigned()) return std::nullopt;
  auto stored = from_stored_json(*result);
  if (!stored) return std::nullopt;
  return CacheEntry{fetched->get<std::uint64_t>(), std::move(*stored)};
}

// Every answer writes the cache: a disk that refuses once refuses at every answer.
static constinit applog::Once g_write_failed;

void write_cache_entry(const StreamStatusResult& result) {
  if (result.state == "unknown" && !result.deterministic) return;
  auto path = cache_file_path(result.key);
  if (!path) return;
  json entry = json::object();
  entry["fetched_at"] = test_seams::unix_secs();
  entry["result"] = to_stored_json(result);
  std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
  atomic_file::Options options;
  options.names = atomic_file::dotted_names();
  // Only a cache: the status is fetched again next time.
  if (auto w = atomic_file::write_file_atomic(*path, text, options); !w)
    g_write_failed.log("warn", "streams", fmt::format("直播状态缓存写入失败（本次运行不再重复记录）：{}", w.error()));
}

}  // namespace varo::streams
