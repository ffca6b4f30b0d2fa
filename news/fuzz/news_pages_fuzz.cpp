// Fuzz target: a publisher page through the page-data cut and the news-entry readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "news/publisher_news.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = varo::news::publisher;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  auto doc = p::extract_next_data(page);
  if (!doc) return 0;
  for (const auto& e : p::parse_page_news_entries(p::list_page_items(*doc))) {
    if (varo::text::char_count(e.date) > 10) __builtin_trap();
    auto item = p::item_of(e);
    if (item.link != p::publisher_news_url() + "/" + e.slug) __builtin_trap();
    (void)item.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (doc->is_object() && doc->contains("items"))
    for (const auto& i : p::parse_feed_news_items((*doc)["items"], 39))
      if (i.category != "版本更新" && i.category != "活动赛事" && i.category != "游戏资讯") __builtin_trap();
  (void)p::article_of(*doc, "L");
  return 0;
}
