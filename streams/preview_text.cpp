// The preview's text rules: which paths the scheme serves, which segment queries it forwards, and
// what a playlist address says about its directory and expiry. No network, no state.
#include <cctype>
#include <charconv>

#include "streams/preview.hpp"

namespace varo::stream_preview {

namespace {

// The cast matters because std::isalnum is undefined for negative values, which bytes above 127
// become where char is signed.
bool stem_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace

// Accepts /platform/room/playlist.m3u8 or /platform/room/name.ts and returns nullopt for other
// shapes. For example /douyu/123/seg-1.ts gives room 123 and segment seg-1, while a playlist path
// leaves segment unset, which tells the two apart.
std::optional<PreviewTarget> parse_preview_path(std::string_view path) {
  if (path.empty() || path.find('%') != std::string_view::npos || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view platform = path.substr(0, slash);
  if (platform != "douyu" && platform != "douyin" && platform != "bilibili") return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view room = rest.substr(0, slash);
  std::string_view file = rest.substr(slash + 1);
  if (room.empty() || room.size() > 32) return std::nullopt;
  for (char c : room)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  PreviewTarget t{std::string(platform), std::string(room), std::nullopt};
  if (file == "playlist.m3u8") return t;
  // A minimum of 4 forces a non-empty stem before .ts, and 203 caps that stem at 200 characters.
  if (!file.ends_with(".ts") || file.size() < 4 || file.size() > 203) return std::nullopt;
  std::string_view stem = file.substr(0, file.size() - 3);
  // stem_char admits single dots, so a doubled dot needs its own check; a further '/' fails in
  // stem_char.
  if (stem.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : stem)
    if (!stem_char(c)) return std::nullopt;
  t.segment = std::string(stem);
  return t;
}

// An empty query counts as invalid, so a caller must treat "no query" as a separate case.
bool valid_segment_query(std::string_view query) {
  if (query.empty() || query.find('%') != std::string_view::npos || query.find("..") != std::string_view::npos)
    return false;
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '&' && c != '-' && c != '.' && c != '=' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> url_base(std::string_view url) {
  // A query may hold '/' of its own (a signature, a path parameter): the directory ends before it.
  std::string_view path = url.substr(0, url.find('?'));
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The trailing slash is kept so a relative name can be appended directly: /live/a.m3u8?sig=x/y
  // gives /live/.
  return std::string(path.substr(0, slash + 1));
}

// Reads hex digits after the first txTime= up to the first other character: txTime=65920080&a=1
// gives 1704067200. No digits, or a value beyond 64 bits, gives nullopt.
std::optional<std::uint64_t> parse_tx_time(std::string_view url) {
  auto pos = url.find("txTime=");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(pos + 7);
  std::size_t n = 0;
  while (n < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v, 16);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_expire(std::string_view url) {
  auto pos = url.find("expire=");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(pos + 7);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v, 10);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::string> pick_douyin_hls_url(const json& map) {
  if (!map.is_object()) return std::nullopt;
  // List order is the preference; a listed key whose value is not a string is passed over.
  for (const char* k : {"SD1", "SD2", "HD1", "FULL_HD1"})
    if (auto it = map.find(k); it != map.end() && it->is_string()) return it->get<std::string>();
  std::optional<std::string> best_key, best;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->is_string()) continue;
    // Without a usable preferred key the smallest key wins, so the choice does not depend on the
    // object's iteration order.
    if (!best_key || it.key() < *best_key) {
      best_key = it.key();
      best = it->get<std::string>();
    }
  }
  return best;
}

}  // namespace varo::stream_preview
