#include "account/cloud_sync.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "account/api_client.hpp"
#include "account/sync_formats.hpp"
#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"
#include "net/proxy.hpp"

namespace varo::cloud_sync {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::cloud_sync";
constexpr std::chrono::milliseconds kAttemptLimit{12000};

void log(std::string_view level, const std::string& message) {
  applog::log(level, applog::short_target(kTarget), message);
}

}  // namespace

std::string identity_hash(std::string_view player, std::string_view platform) {
  // The pull and push key the document by the trimmed player; the hash must be made of the same.
  return digest::sha256_hex(identity_text(text::trim_unicode(player), platform)).substr(0, 16);
}

std::string document_url(std::string_view hash) {
  return fmt::format("{}/{}/snapshots.json", fmt::format("https://{}/sync", account::kApiHost), hash);
}

namespace {

struct CloudRoute {
  std::optional<std::string> proxy;
  std::string label;
};

runtime::Task<std::vector<CloudRoute>> routes() {
  std::vector<CloudRoute> out;
  for (auto& proxy : co_await net::route_proxies())
    if (proxy) out.push_back(CloudRoute{std::move(proxy), "代理"});
  out.insert(out.begin(), CloudRoute{std::nullopt, out.empty() ? "网络" : "直连"});
  co_return out;
}

net::Exchange request_for(std::string method, std::string url, const CloudRoute& route) {
  net::Exchange ex;
  ex.method = std::move(method);
  ex.url = std::move(url);
  ex.proxy = route.proxy;
  // One limit for the whole attempt: connecting counts against it too.
  ex.connect_timeout = kAttemptLimit;
  ex.total_timeout = kAttemptLimit;
  ex.max_body_bytes = kMaxDocumentBytes;
  return ex;
}

// Whether a 404's body is the store's own answer (a JSON object) rather than a portal's page.
bool store_not_found(std::string_view body) {
  auto v = ojson::parse(body, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

// The document's text, none when the store has no document, or the last route's failure.
runtime::Task<Result<std::optional<std::string>>> fetch_bundle_text(std::string url) {
  const auto list = co_await routes();
  const auto n = list.size();
  std::string last;
  for (std::size_t i = 0; i < n; ++i) {
    auto reply = co_await net::exchange(request_for("GET", url, list[i]));
    if (!reply) {
      const auto& e = reply.error();
      switch (e.fault) {
        case net::ExchangeFault::Build: last = "客户端初始化失败：" + e.text; continue;
        case net::ExchangeFault::TooLarge: co_return fail("云端快照数据过大，拒绝加载");
        case net::ExchangeFault::Body: last = "读取响应失败：" + e.text; continue;
        default: last = fmt::format("{}通道失败：{}", list[i].label, e.text); continue;
      }
    }
    if (reply->status == 404 && store_not_found(reply->body)) co_return std::optional<std::string>();
    if (reply->status != 200) {
      last = fmt::format("云端快照请求失败（HTTP {}）", text::http_status_text(reply->status));
      continue;
    }
    auto body = text::lossy_utf8(reply->body);
    if (body.size() > kMaxDocumentBytes) co_return fail("云端快照数据过大，拒绝加载");
    log("debug", fmt::format("云端拉取成功（通道 {}/{}，{} 字节）", i + 1, n, body.size()));
    co_return std::optional<std::string>(std::move(body));
  }
  log("warn", fmt::format("云端拉取全部通道失败：{}", last));
  co_return fail(last);
}

}  // namespace

runtime::Task<Result<std::vector<CloudSnapshot>>> pull(std::string hash, std::string player, std::string platform) {
  if (auto ok = check_identity_hash(hash); !ok) co_return fail(ok.error());
  const std::string who(text::trim_unicode(player));
  if (who.empty()) co_return fail("玩家标识不能为空");
  const std::string where(text::trim_unicode(platform));
  auto fetched = co_await fetch_bundle_text(document_url(hash));
  if (!fetched) co_return fail("自托管：" + fetched.error());
  if (!*fetched) co_return std::vector<CloudSnapshot>();
  auto list = snapshots_from_text(**fetched, who, where);
  if (!list) co_return fail(list.error());
  log("debug", fmt::format("战绩快照已拉取：{} 条（{} / {}）", list->size(), who, where));
  co_return std::move(*list);
}

runtime::Task<Status> push(std::string hash, std::string player, std::string platform,
                           std::vector<CloudSnapshot> snapshots) {
  if (auto ok = check_identity_hash(hash); !ok) co_return fail(ok.error());
  const std::string who(text::trim_unicode(player));
  if (who.empty()) co_return fail("玩家标识不能为空");
  const std::string where = upper_platform(platform);
  if (snapshots.size() > kMaxSnapshots) co_return fail("快照数量超过云端上限");
  std::set<std::string> keys;
  std::vector<CloudSnapshot> list;
  for (auto& s : snapshots) {
    auto n = normalize_snapshot(std::move(s), who, where);
    if (!n) co_return fail(n.error());
    if (!keys.insert(snapshot_key(*n)).second) co_return fail("快照存在重复记录");
    list.push_back(std::move(*n));
  }
  sort_by_ts(list);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) co_return fail("读取系统时间失败：系统时间早于 1970 年");
  CloudBundle b;
  b.updatedAtUnixMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  b.identity = identity_text(who, where);
  b.player = who;
  b.platform = where;
  b.snapshots = std::move(list);
  std::string body;
  try {
    body = write_bundle(b);
  } catch (const std::exception& e) {
    co_return fail(text::with_detail("序列化云端快照失败", e.what()));
  }
  if (body.size() > kMaxDocumentBytes) co_return fail("云端快照数据过大，拒绝上传");
  const auto url = document_url(hash);
  const auto list_of_routes = co_await routes();
  const auto n = list_of_routes.size();
  std::string last;
  for (std::size_t i = 0; i < n; ++i) {
    auto ex = request_for("PUT", url, list_of_routes[i]);
    ex.headers.emplace_back("content-type", "application/json");
    ex.body = body;
    ex.max_body_bytes = 65536;
    auto reply = co_await net::exchange(std::move(ex));
    if (!reply) {
      const auto& e = reply.error();
      last = e.fault == net::ExchangeFault::Build ? "客户端初始化失败：" + e.text
                                                  : fmt::format("{}通道失败：{}", list_of_routes[i].label, e.text);
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      last = fmt::format("上传失败：HTTP {}", text::http_status_text(reply->status));
      log("debug", fmt::format("云端上传通道 {}/{} 返回 HTTP {}", i + 1, n, text::http_status_text(reply->status)));
      continue;
    }
    log("debug", fmt::format("云端上传成功（通道 {}/{}，{}）", i + 1, n, i == 0 ? "直连" : "代理"));
    log("info", fmt::format("战绩快照已上传：{} 条（{} / {}，{} 字节）", b.snapshots.size(), who, where, body.size()));
    co_return Status{};
  }
  log("warn", fmt::format("云端上传全部通道失败：{}", last));
  co_return fail(last);
}

}  // namespace varo::cloud_sync
