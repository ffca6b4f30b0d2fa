#include "app/asset_protocol.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "core/io.hpp"
#include "core/paths.hpp"

namespace varo::app::asset_protocol {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::string mime_of(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},  {".gif", "image/gif"},  {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".bmp", "image/bmp"},  {".json", "application/json"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

std::vector<fs::path> allowed_roots(const ui::AssetScope& scope) {
  std::vector<fs::path> roots;
  for (const auto& pattern : scope.allow) {
    if (!pattern.ends_with("/**")) continue;
    std::string body = pattern.substr(0, pattern.size() - 3);
    std::optional<fs::path> base;
    std::string rest;
    if (body.starts_with("$APPCACHE/")) {
      base = paths::app_cache_dir();
      rest = body.substr(10);
    } else if (body.starts_with("$APPDATA/")) {
      base = paths::app_roaming_dir();
      rest = body.substr(9);
    }
    if (!base) continue;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(*base / rest, ec);
    if (!ec) roots.push_back(root);
  }
  return roots;
}

std::optional<fs::path> resolve(const std::string& uri, const std::vector<fs::path>& roots) {
  const std::string prefix = std::string(kScheme) + "://localhost/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string encoded = uri.substr(prefix.size());
  if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
  auto decoded = percent_decode(encoded);
  if (!decoded || decoded->empty()) return std::nullopt;
  fs::path p(*decoded);
  if (!p.is_absolute()) p = fs::path("/") / p;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);  // follows symlinks: a link out of the scope stays out
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots)
    if (inside(real, root)) return real;
  return std::nullopt;
}

shell::SchemeResponse serve(const ui::AssetScope& scope, const std::string& uri) {
  auto file = resolve(uri, allowed_roots(scope));
  if (!file) return {403, "text/plain", "forbidden", {}};
  // A recording the view plays is as large as it is: no cap, but never a FIFO or a device.
  auto bytes = io::read_regular_file(file->c_str(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return {404, "text/plain", "not found", {}};
  return {200, mime_of(*file), std::move(*bytes), {{"Access-Control-Allow-Origin", std::string(shell::kAppOrigin)}}};
}

}  // namespace varo::app::asset_protocol
