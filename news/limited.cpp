#include "news/limited.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"

namespace varo::news::limited {

namespace {

using namespace feedjson;

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A store item's end must look like a date-time: 16 bytes or more, with a "-" among the first ten.
bool is_end_stamp(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 16 && s.substr(0, 10).find('-') != std::string::npos;
}

json events_doc(const json& root) {
  json items = json::array();
  for (const auto& e : member(root, "items")) {
    if (!non_empty_object(e)) continue;
    auto slug = text(e, "slug"), title = text(e, "title"), start = text(e, "start"), end = text(e, "end");
    if (slug.empty() || title.empty() || !is_calendar_date(start) || !is_calendar_date(end)) continue;
    const json& precision = member(e, "precision");
    items.push_back(json{{"slug", slug},
                         {"title", title},
                         {"publishedAt", text(e, "publishedAt")},
                         {"start", start},
                         {"end", end},
                         {"precision", precision.is_string() ? precision.get<std::string>() : std::string("day")},
                         {"yearInferred", flag(e, "yearInferred", true)},
                         {"link", text(e, "link")}});
  }
  return json{{"fetchedAt", text(root, "fetchedAt")}, {"items", std::move(items)}};
}

json store_doc(const json& root) {
  json ending = json::array();
  for (const auto& e : member(root, "ending")) {
    if (!non_empty_object(e)) continue;
    auto name = text(e, "name");
    if (name.empty() || !is_end_stamp(member(e, "end"))) continue;
    auto price = signed_int(e, "price");
    ending.push_back(json{{"name", name},
                          {"kind", text(e, "kind")},
                          {"kindName", text(e, "kindName")},
                          {"section", text(e, "section")},
                          {"end", text(e, "end")},
                          {"endApprox", flag(e, "endApprox", true)},
                          {"price", price ? json(*price) : json(nullptr)},
                          {"currency", text(e, "currency")},
                          {"image", text(e, "image")}});
  }
  json unknown = json::array();
  for (const auto& e : member(root, "unknownEndSections")) {
    if (!non_empty_object(e)) continue;
    auto section = text(e, "section");
    auto count = whole(e, "count");
    if (section.empty() || !count || *count == 0) continue;
    unknown.push_back(json{{"section", section}, {"count", *count}});
  }
  const json& rotation = member(root, "rotation");
  return json{{"fetchedAt", text(root, "fetchedAt")},
              {"sourceRead", text(root, "sourceRead")},
              {"stale", flag(root, "stale", true)},
              {"lastClosed", text(rotation, "lastClosed")},
              {"periodDays", whole(rotation, "periodDays").value_or(0)},
              {"ending", std::move(ending)},
              {"unknownEndSections", std::move(unknown)}};
}

struct Half {
  json doc;
  std::string error;
};

Half read_half(const Result<std::string>& body, const char* unavailable, const char* unparsable, const char* missing,
               const char* array_key, json (*build)(const json&)) {
  if (!body) return {nullptr, unavailable + body.error()};
  auto root = feedjson::parse(*body);
  if (!root) return {nullptr, unparsable + root.error()};
  if (!non_empty_object(*root) || !member(*root, array_key).is_array()) return {nullptr, missing};
  return {build(*root), ""};
}

}  // namespace

bool is_calendar_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) || !digits(t.substr(8, 2))) return false;
  int month = (t[5] - '0') * 10 + (t[6] - '0');
  int day = (t[8] - '0') * 10 + (t[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

json build_result(const Result<std::string>& events_body, const Result<std::string>& store_body) {
  auto events =
      read_half(events_body, "活动数据不可用：", "活动数据解析失败：", "活动数据缺少 items 数组", "items", events_doc);
  auto store =
      read_half(store_body, "商店数据不可用：", "商店数据解析失败：", "商店数据缺少 ending 数组", "ending", store_doc);
  return json{{"events", std::move(events.doc)},
              {"store", std::move(store.doc)},
              {"eventsError", std::move(events.error)},
              {"storeError", std::move(store.error)}};
}

runtime::Task<json> varo_limited() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& base = endpoints().feed;
  auto [events, store] = co_await (fetch_data_source(base + "/live/varo-events.json", kFeedBodyLimit) &&
                                   fetch_data_source(base + "/live/varo-store.json", kFeedBodyLimit));
  co_return build_result(events, store);
}

}  // namespace varo::news::limited
