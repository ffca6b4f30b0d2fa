#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/text.hpp"
#include "net/request_helpers.hpp"
#include "net/route_fetch.hpp"
#include "news/endpoints.hpp"
#include "news/stats_text.hpp"
#include "news/web_profile.hpp"

namespace varo::news {

namespace {
using json = nlohmann::ordered_json;
}  // namespace

runtime::Task<Result<StatsDocument>> web_profile_fallback(std::string key, std::string player, std::string platform) {
  auto name = player_name_rule(player);
  if (!name) co_return fail(std::move(name.error()));
  const auto& ep = endpoints();
  RouteRequest req;
  req.url = ep.extract_api + "/extract";
  req.json_body =
      json{{"urls", json::array({fmt::format("{}/varo/profile/{}/{}", ep.tracker_site, tracker_platform_slug(platform),
                                             percent_encode_component(*name))})},
           {"extract_depth", "advanced"}};
  req.headers = {{"Authorization", "Bearer " + key}};
  req.user_agent = kProgramUserAgent;
  req.timeout_secs = 45;
  req.max_body_bytes = 8'388'608;
  req.compress = true;
  req.one_at_a_time = true;
  req.client_options.https_only = true;
  auto r = co_await fetch_via_routes(std::move(req));
  if (!r) co_return fail(hide_key(r.error().message, key));
  const auto status = r->status;
  if (status == 401 || status == 403)
    co_return fail(
        fmt::format("Tavily 拒绝了该 API Key（无效或额度用尽）：请到 {} 确认 Key 与剩余额度", ep.extract_signup));
  if (status == 429) co_return fail("Tavily 请求过于频繁（免费额度限速），请稍后再试");
  if (status == 432) co_return fail("Tavily 额度已用尽（当前套餐上限）：请等待额度刷新或升级套餐");
  if (status != 200)
    co_return fail(fmt::format("请求失败（HTTP {}）：{}", status, hide_key(body_snippet(r->body), key)));
  json answer;
  try {
    answer = json::parse(r->body);
  } catch (const json::exception& e) {
    co_return fail(text::with_detail("Tavily 响应解析失败：", e.what()));
  }
  std::string page;
  if (answer.is_object()) {
    auto results = answer.find("results");
    if (results != answer.end() && results->is_array() && !results->empty() && (*results)[0].is_object()) {
      auto raw = (*results)[0].find("raw_content");
      if (raw != (*results)[0].end() && raw->is_string() &&
          !text::trim_unicode(raw->get_ref<const std::string&>()).empty())
        page = raw->get<std::string>();
    }
  }
  if (page.empty()) {
    std::string suffix;
    if (answer.is_object())
      if (auto failed = answer.find("failed_results");
          failed != answer.end() && !(failed->is_array() && failed->empty()))
        suffix = fmt::format("（failed_results：{}）", hide_key(body_snippet(failed->dump()), key));
    co_return fail("Tavily 未返回页面正文" + suffix);
  }
  const auto read = read_web_profile(page);
  applog::log("info", "stats-web", web_profile_log_line(page, read));
  if (!read.found)
    co_return fail(fmt::format("无法从 {} 网页解析出战绩字段（页面可能已改版，或该玩家无档案）", kTrackerName));
  co_return summarize_web_profile(read.fields, *name, platform);
}

}  // namespace varo::news
