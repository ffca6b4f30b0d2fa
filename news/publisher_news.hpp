#pragma once
// The publisher's Chinese news: the maker's mirror of the list, the publisher's own list pages
// (their data is the JSON inside the "__NEXT_DATA__" script element) and one article by slug.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::news::publisher {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kPageBodyLimit = 8'388'608;
inline constexpr std::size_t kMaxListItems = 39;
inline constexpr std::size_t kMaxSlugBytes = 80;

struct NewsItem {
  std::string title, summary, link, date, slug, image, category;
  json to_json() const;
};

struct NewsPageEntry {
  std::string slug, title, summary, date, type, image;
};

// "https://<publisher site>/zh-hant/games/varo-legends/news", without a trailing "/".
std::string publisher_news_url();

Result<json> extract_next_data(std::string_view page);
// "版本更新", "活动赛事" or "游戏资讯".
std::string news_category(std::string_view type, std::string_view title);
std::optional<NewsItem> feed_news_item(const json& element);
std::optional<NewsPageEntry> page_news_item(const json& element);
std::vector<NewsItem> parse_feed_news_items(const json& items, std::size_t limit);
std::vector<NewsPageEntry> parse_page_news_entries(const json& items);
NewsItem item_of(const NewsPageEntry& e);

// The list page's items: "newsDataFallback" first, else "initialNewsData"; null when neither.
const json& list_page_items(const json& next_data);
// The article's fields from its page data; `link` is the address that was fetched.
Result<json> article_of(const json& next_data, const std::string& link);
// The slug trimmed and checked: "缺少文章标识。" / "文章标识无效。".
Result<std::string> checked_slug(std::string_view slug);

runtime::Task<Result<json>> news_zh();
runtime::Task<Result<json>> news_article(std::string slug);

}  // namespace varo::news::publisher
