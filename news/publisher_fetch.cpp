// The news list and articles over the network: the maker's mirror first, then up to three of the
// publisher's list pages, one after the other.
#include <set>

#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"
#include "news/publisher_news.hpp"

namespace varo::news::publisher {

using feedjson::member;

runtime::Task<Result<json>> news_zh() {
  if (auto body = co_await fetch_data_source(endpoints().feed + "/live/ea-news.json", kPageBodyLimit)) {
    if (auto doc = feedjson::parse(*body); doc && doc->is_object()) {
      auto items = parse_feed_news_items(member(*doc, "items"), kMaxListItems);
      if (!items.empty()) {
        json out = json::array();
        for (const auto& i : items) out.push_back(i.to_json());
        co_return out;
      }
    }
  }
  json out = json::array();
  std::set<std::string> seen;
  std::optional<std::string> last_failure;
  for (int n = 1; n <= 3 && out.size() < kMaxListItems; ++n) {
    std::string url = publisher_news_url();
    if (n > 1) url += "?page=" + std::to_string(n);
    auto body = co_await fetch_data_source(std::move(url), kPageBodyLimit);
    if (!body) {
      last_failure = std::move(body.error());
      continue;
    }
    auto data = extract_next_data(*body);
    if (!data) {
      last_failure = std::move(data.error());
      continue;
    }
    for (const auto& e : parse_page_news_entries(list_page_items(*data))) {
      if (!seen.insert(e.slug).second) continue;
      out.push_back(item_of(e).to_json());
      if (out.size() >= kMaxListItems) break;
    }
  }
  if (!out.empty()) co_return out;
  co_return fail(last_failure.value_or("数据源未返回新闻列表，请稍后重试。"));
}

runtime::Task<Result<json>> news_article(std::string slug) {
  auto s = checked_slug(slug);
  if (!s) co_return fail(std::move(s.error()));
  std::string link = publisher_news_url() + "/" + *s;
  auto body = co_await fetch_data_source(link, kPageBodyLimit);
  if (!body) co_return fail(std::move(body.error()));
  auto data = extract_next_data(*body);
  if (!data) co_return fail(std::move(data.error()));
  co_return article_of(*data, link);
}

}  // namespace varo::news::publisher
