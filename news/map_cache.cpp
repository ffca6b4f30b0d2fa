#include "news/map_cache.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/join.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"

namespace varo::news::map_cache {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExtensions[] = {"png", "jpg", "webp", "gif"};

// Addresses whose name says they are a document, not a picture: a page or an SVG can carry
// script, and the asset scheme would hand it to the web view as such.
bool names_a_document(std::string_view url) {
  auto q = url.find('?');
  std::string_view part = url.substr(0, q);
  auto dot = part.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = text::ascii_lower(part.substr(dot + 1));
  return ext == "svg" || ext == "svgz" || ext == "html" || ext == "htm" || ext == "xhtml" || ext == "xml";
}

std::optional<fs::path> existing_copy(const fs::path& folder, const std::string& stem) {
  for (const char* ext : kExtensions) {
    std::error_code ec;
    fs::path p = folder / (stem + "." + ext);
    if (fs::exists(fs::symlink_status(p, ec))) return p;
  }
  return std::nullopt;
}

runtime::Task<std::optional<fs::path>> download_to(net::ClientPtr client, const std::string& url,
                                                   const fs::path& folder, const std::string& stem) {
  net::HttpRequest request;
  request.url = url;
  request.max_body_bytes = kMaxBodyBytes;
  request.bytes = true;
  auto r = co_await client->send(request);
  if (!r || r->status < 200 || r->status > 299 || r->body.empty() || r->body.size() > kMaxBodyBytes)
    co_return std::nullopt;
  auto ext = raster_extension(r->body);
  if (!ext) co_return std::nullopt;
  fs::path target = folder / (stem + "." + *ext);
  atomic_file::Options options;
  options.names = atomic_file::dotted_names();
  if (!atomic_file::write_file_atomic(target, std::string_view(r->body), options)) co_return std::nullopt;
  co_return target;
}

Result<net::ClientPtr> picture_client(std::optional<std::string> proxy) {
  net::ClientOptions options;
  options.https_only = true;
  return net::build_client(std::move(proxy), kTimeoutSecs, kProgramUserAgent, false, options);
}

}  // namespace

bool is_allowed_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (text::ascii_lower(u->scheme()) != "https" || !u->has_authority()) return false;
  if (u->host_type() != boost::urls::host_type::name) return false;
  auto host = text::ascii_lower(u->encoded_host());
  const auto& allowed = map_image_hosts();
  return std::find(allowed.begin(), allowed.end(), host) != allowed.end();
}

std::string cache_stem(std::string_view url) {
  std::string message(url);
  message.push_back('\xFF');
  return fmt::format("{:016x}", digest::siphash13(message));
}

std::optional<std::string> raster_extension(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  return std::nullopt;
}

void prune(const fs::path& folder, std::uint64_t limit) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  std::vector<fs::path> kept;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    auto st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    if (it->path().filename().string().find(".tmp.") != std::string::npos) continue;
    kept.push_back(it->path());
  }
  std::uint64_t total = 0;
  for (const auto& p : kept) {
    std::error_code e;
    auto n = fs::file_size(p, e);
    if (!e) total += n;
  }
  if (total <= limit) return;
  std::vector<Entry> dated;
  for (const auto& p : kept) {
    std::error_code e;
    auto t = fs::last_write_time(p, e);
    if (!e) dated.push_back({p, t});
  }
  std::stable_sort(dated.begin(), dated.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  std::uint64_t freed = 0;
  for (const auto& d : dated) {
    if (total - freed <= limit) break;
    std::error_code e;
    auto n = fs::file_size(d.path, e);
    if (e) continue;
    if (fs::remove(d.path, e) && !e) freed += n;
  }
}

runtime::Task<std::optional<std::string>> cache_one(std::string url, net::ClientPtr direct, fs::path folder) {
  if (!is_allowed_url(url) || names_a_document(url)) co_return std::nullopt;
  const std::string stem = cache_stem(url);
  if (auto p = existing_copy(folder, stem)) co_return paths::display(*p);
  if (auto p = co_await download_to(direct, url, folder, stem)) co_return paths::display(*p);
  for (const auto& route : co_await net::proxy_candidates()) {
    if (route.is_direct()) continue;
    auto client = picture_client(route.proxy);
    if (!client) continue;
    if (auto p = co_await download_to(*client, url, folder, stem)) co_return paths::display(*p);
  }
  co_return std::nullopt;
}

runtime::Task<Result<json>> cache_map_assets(std::vector<std::string> urls) {
  if (urls.size() > kMaxUrls) co_return fail(fmt::format("单批请求图片数量超过上限（{}），请分批请求", kMaxUrls));
  auto base = paths::app_cache_dir();
  if (!base) co_return fail("获取缓存目录失败：找不到本机应用数据目录");
  fs::path folder = *base / "map-assets";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail("创建缓存目录失败：" + text::error_code_text(ec));
  prune(folder);
  auto direct = picture_client(std::nullopt);
  if (!direct) co_return fail(std::move(direct.error()));
  std::vector<runtime::Task<std::optional<std::string>>> tasks;
  for (auto& u : urls) tasks.push_back(cache_one(u, *direct, folder));
  auto paths_found = co_await join::when_all(std::move(tasks));
  json out = json::array();
  for (auto& p : paths_found) out.push_back(p ? json(std::move(*p)) : json(nullptr));
  co_return out;
}

}  // namespace varo::news::map_cache
