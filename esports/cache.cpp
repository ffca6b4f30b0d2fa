#include "esports/cache.hpp"

#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

namespace varo::algs_matrix {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Letters and digits in the Unicode sense, from the C library's UTF-8 character classes.
bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

std::string cache_file_name(std::string_view kind, std::string_view key) {
  std::string name(kind);
  name.push_back('_');
  for (std::size_t i = 0; i < key.size();) {
    auto step = text::decode_utf8(key, i);
    std::size_t len = step.len == 0 ? 1 : step.len;
    if (step.valid && (is_unicode_alnum(step.cp) || step.cp == '-' || step.cp == '.')) name.append(key.substr(i, len));
    else name.push_back('_');
    i += len;
  }
  return name + ".json";
}

Result<fs::path> cache_path(std::string_view kind, std::string_view key) {
  auto root = paths::app_roaming_dir();
  if (!root) return fail("无法确定应用数据目录");
  fs::path folder = *root / "algs-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(text::error_code_text(ec));
  return folder / cache_file_name(kind, key);
}

std::optional<CacheEntry> parse_cache_record(std::string_view raw, std::string_view key,
                                             const PayloadCheck& payload_ok) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  // Strict: one value, nothing after it but white space, no member twice anywhere.
  auto doc = jsonutil::parse_strict(raw);
  if (!doc) return std::nullopt;
  const ojson& v = doc->value;
  const ojson* fetched = nullptr;
  const ojson* permanent = nullptr;
  const ojson* payload = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("fetched_at"); it != v.end()) fetched = &*it;
    if (auto it = v.find("permanent"); it != v.end()) permanent = &*it;
    if (auto it = v.find("payload"); it != v.end()) payload = &*it;
    // A record written for another key whose file name sanitises alike is not this key's.
    if (auto it = v.find("key"); it != v.end() && (!it->is_string() || it->get_ref<const std::string&>() != key))
      return std::nullopt;
  } else if (v.is_array() && v.size() == 3) {
    fetched = &v[0];
    permanent = &v[1];
    payload = &v[2];
  } else {
    return std::nullopt;
  }
  if (!fetched || !payload || !fetched->is_number_unsigned()) return std::nullopt;
  if (permanent && !permanent->is_boolean()) return std::nullopt;
  if (payload_ok && !payload_ok(*payload)) return std::nullopt;
  return CacheEntry{fetched->get<std::uint64_t>(), permanent ? permanent->get<bool>() : false, *payload};
}

std::optional<CacheEntry> load_cache_entry(std::string_view kind, std::string_view key, const CachePolicy& policy,
                                           const PayloadCheck& payload_ok) {
  auto path = cache_path(kind, key);
  if (!path) return std::nullopt;
  auto raw = jsonutil::read_text(*path);
  if (!raw) return std::nullopt;
  auto entry = parse_cache_record(*raw, key, payload_ok);
  if (!entry) return std::nullopt;
  std::uint64_t now = test_seams::unix_secs();
  if (const auto* max = std::get_if<CachePolicy::MaxAge>(&policy.rule)) {
    std::uint64_t age = entry->fetched_at > now ? 0 : now - entry->fetched_at;
    if (now != 0 && age > max->seconds) return std::nullopt;
  } else if (!entry->permanent) {
    return std::nullopt;
  }
  return entry;
}

// Every fetch writes the cache: a disk that refuses once refuses at every fetch.
static constinit applog::Once g_write_failed;

void store_cache_entry(std::string_view kind, std::string_view key, const ojson& payload, bool permanent) {
  auto path = cache_path(kind, key);
  if (!path) return;
  ojson record = ojson::object();
  record["fetched_at"] = test_seams::unix_secs();
  record["permanent"] = permanent;
  record["payload"] = payload;
  record["key"] = std::string(key);
  std::string bytes = record.dump(-1, ' ', false, ojson::error_handler_t::replace);
  // Only a cache: the data is fetched again next time.
  if (auto w = atomic_file::write_file_atomic(*path, bytes); !w)
    g_write_failed.log("warn", "algs_matrix",
                       fmt::format("赛事数据缓存写入失败（本次运行不再重复记录）：{}", w.error()));
}

}  // namespace varo::algs_matrix
