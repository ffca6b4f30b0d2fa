#include "news/publisher_news.hpp"

#include "core/text.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"

namespace varo::news::publisher {

namespace {

using feedjson::member;
using feedjson::text;

constexpr std::string_view kOpenTag = R"(<script id="__NEXT_DATA__" type="application/json">)";

std::string first10(std::string_view s) { return std::string(text::first_chars(s, 10)); }

bool has_text_slug_and_title(const json& e) {
  return e.is_object() && member(e, "slug").is_string() && member(e, "title").is_string();
}

const json& path(const json& root, std::initializer_list<std::string_view> keys) {
  const json* v = &root;
  for (auto k : keys) v = &member(*v, k);
  return *v;
}

}  // namespace

json NewsItem::to_json() const {
  return json{{"title", title}, {"summary", summary}, {"link", link},        {"date", date},
              {"slug", slug},   {"image", image},     {"category", category}};
}

std::string publisher_news_url() { return endpoints().publisher_site + "/zh-hant/games/varo-legends/news"; }

Result<json> extract_next_data(std::string_view page) {
  auto open = page.find(kOpenTag);
  if (open == std::string_view::npos) return fail("页面缺少 __NEXT_DATA__，数据源结构可能已变化");
  auto start = open + kOpenTag.size();
  auto close = page.find("</script>", start);
  if (close == std::string_view::npos) return fail("__NEXT_DATA__ 未闭合");
  auto doc = feedjson::parse(page.substr(start, close - start));
  if (!doc) return fail("解析 __NEXT_DATA__ 失败：" + doc.error());
  return std::move(*doc);
}

std::string news_category(std::string_view type, std::string_view title) {
  for (std::string_view k : {"更新", "改版"})
    if (type.find(k) != std::string_view::npos) return "版本更新";
  for (std::string_view k : {"活動", "聯動", "賽事", "比賽", "錦標賽", "對決"})
    if (title.find(k) != std::string_view::npos) return "活动赛事";
  return "游戏资讯";
}

std::optional<NewsItem> feed_news_item(const json& e) {
  if (!has_text_slug_and_title(e)) return std::nullopt;
  NewsItem item;
  item.title = text(e, "title");
  item.summary = text(e, "summary");
  item.slug = text(e, "slug");
  item.link = publisher_news_url() + "/" + item.slug;
  item.date = first10(text(e, "date"));
  item.image = text(e, "image");
  item.category = news_category(text(e, "type"), item.title);
  return item;
}

std::optional<NewsPageEntry> page_news_item(const json& e) {
  if (!has_text_slug_and_title(e)) return std::nullopt;
  return NewsPageEntry{text(e, "slug"),    text(e, "title"),
                       text(e, "summary"), first10(text(e, "publishingDate")),
                       text(e, "type"),    text(member(e, "image"), "ar16X9")};
}

std::vector<NewsItem> parse_feed_news_items(const json& items, std::size_t limit) {
  std::vector<NewsItem> out;
  if (!items.is_array()) return out;
  for (const auto& e : items) {
    if (out.size() >= limit) break;
    if (auto item = feed_news_item(e)) out.push_back(std::move(*item));
  }
  return out;
}

std::vector<NewsPageEntry> parse_page_news_entries(const json& items) {
  std::vector<NewsPageEntry> out;
  if (!items.is_array()) return out;
  for (const auto& e : items)
    if (auto entry = page_news_item(e)) out.push_back(std::move(*entry));
  return out;
}

NewsItem item_of(const NewsPageEntry& e) {
  return NewsItem{e.title, e.summary, publisher_news_url() + "/" + e.slug, e.date,
                  e.slug,  e.image,   news_category(e.type, e.title)};
}

const json& list_page_items(const json& next_data) {
  const json& fallback = path(next_data, {"props", "pageProps", "newsDataFallback", "items"});
  if (fallback.is_array()) return fallback;
  return path(next_data, {"props", "pageProps", "initialNewsData", "items"});
}

Result<json> article_of(const json& next_data, const std::string& link) {
  const json& a = path(next_data, {"props", "pageProps", "articleDetailsFallback"});
  const json& title = member(a, "title");
  auto html = text(a, "body");
  if (html.empty()) return fail("文章正文为空，数据源结构可能已变化。");
  return json{{"title", title.is_string() ? title.get<std::string>() : std::string("未命名文章")},
              {"date", first10(text(a, "publishingDate"))},
              {"html", std::move(html)},
              {"image", text(member(a, "image"), "ar16X9")},
              {"link", link}};
}

Result<std::string> checked_slug(std::string_view slug) {
  auto s = text::trim_unicode(slug);
  if (s.empty()) return fail("缺少文章标识。");
  if (s.size() > kMaxSlugBytes) return fail("文章标识无效。");
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail("文章标识无效。");
  }
  return std::string(s);
}

}  // namespace varo::news::publisher
