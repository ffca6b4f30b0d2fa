#include "news/patch_feed.hpp"

#include <fmt/format.h>

#include "core/http_status.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"

namespace varo::news::patch_feed {

Result<json> parse_news_body(std::string_view body) {
  auto doc = feedjson::parse(body);
  if (!doc) return fail("数据源返回的不是可解析 JSON：" + doc.error());
  const json& items = feedjson::member(feedjson::member(*doc, "appnews"), "newsitems");
  if (!items.is_array()) return fail("数据源结构已变化（缺少 appnews.newsitems）");
  return classify_news_items(items);
}

std::string unavailable_error(const std::vector<std::string>& record, std::string_view reason) {
  if (record.empty()) return fmt::format("版本改动数据源暂时不可用（{}）", reason);
  return fmt::format("版本改动数据源暂时不可用：{}（{}）", fmt::join(record, "；"), reason);
}

runtime::Task<Result<json>> patch_feed() {
  std::vector<std::string> record;
  const QueryPairs accept{{"Accept", "application/json"}};
  auto mirror = co_await fetch_via_routes_default(endpoints().feed + "/live/patch-feed.json", accept,
                                                  kDesktopBrowserUserAgent, std::nullopt, kTimeoutSecs, kBodyLimit);
  if (!mirror) {
    record.push_back("自建下发端点不可达：" + mirror.error().message);
  } else if (mirror->status != 200) {
    record.push_back("自建下发端点返回 " + text::http_status_text(mirror->status));
  } else if (auto items = parse_news_body(mirror->body)) {
    co_return std::move(*items);
  } else {
    record.push_back("自建下发端点内容异常：" + items.error());
  }
  const QueryPairs query{{"appid", "1172470"}, {"count", "30"}};
  auto steam = co_await fetch_via_routes_default(endpoints().steam_api + "/ISteamNews/GetNewsForApp/v2/", accept,
                                                 kDesktopBrowserUserAgent, query, kTimeoutSecs, kBodyLimit);
  if (!steam) {
    record.push_back("官方数据源不可达：" + steam.error().message);
    co_return fail(unavailable_error(record, "两个数据源均不可用"));
  }
  if (steam->status != 200) {
    record.push_back("官方数据源返回异常状态码 " + text::http_status_text(steam->status));
    co_return fail(unavailable_error(record, "两个数据源均不可用"));
  }
  auto items = parse_news_body(steam->body);
  if (!items) co_return fail(unavailable_error(record, items.error()));
  co_return std::move(*items);
}

}  // namespace varo::news::patch_feed
