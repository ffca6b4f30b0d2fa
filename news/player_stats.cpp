#include "news/player_stats.hpp"

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/text.hpp"
#include "net/request_helpers.hpp"
#include "net/route_fetch.hpp"
#include "news/endpoints.hpp"
#include "news/stats_api.hpp"
#include "news/stats_document.hpp"
#include "news/stats_text.hpp"
#include "news/web_profile.hpp"

namespace varo::news {

namespace {
using json = nlohmann::ordered_json;

json success(const char* source, json data) { return json{{"source", source}, {"data", std::move(data)}}; }

std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The UID a name-to-UID answer gives, or the failure text.
Result<std::string> uid_from_answer(const json& a) {
  if (!a.is_object()) return fail("响应中缺少可用的 uid 字段");
  if (auto e = a.find("Error"); e != a.end() && e->is_string()) return fail(e->get<std::string>());
  auto uid = a.find("uid");
  if (uid != a.end()) {
    if (uid->is_string() && all_digits(uid->get_ref<const std::string&>())) return uid->get<std::string>();
    if (uid->is_number_unsigned() && uid->get<std::uint64_t>() >= 1 &&
        uid->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return std::to_string(uid->get<std::uint64_t>());
    if (uid->is_number_integer() && uid->get<std::int64_t>() >= 1) return std::to_string(uid->get<std::int64_t>());
  }
  return fail("响应中缺少可用的 uid 字段");
}

runtime::Task<Result<json>> tracker_lookup(std::string trn_key, const std::string& player,
                                           const std::string& platform) {
  auto name = player_name_rule(player);
  if (!name) co_return fail(std::move(name.error()));
  const auto& ep = endpoints();
  RouteRequest req;
  req.url = fmt::format("{}/v2/varo/standard/profile/{}/{}", ep.tracker_api, tracker_platform_slug(platform),
                        percent_encode_component(*name));
  req.headers = {{"TRN-Api-Key", trn_key}};
  req.user_agent = kProgramUserAgent;
  req.timeout_secs = 12;
  req.max_body_bytes = 8'388'608;
  req.is_blocked_page = is_tracker_block_page;
  req.client_options.https_only = true;
  auto r = co_await fetch_via_routes(std::move(req));
  if (!r) {
    if (r.error().message.find("响应被拦截") != std::string::npos)
      co_return fail(fmt::format(
          "{} 拒绝了本机 IP 的请求（地区限制/反爬策略）：请在设置页「网络通道」配置本机代理后重试", kTrackerName));
    co_return fail(hide_key(r.error().message, trn_key));
  }
  if (r->status == 200) {
    try {
      co_return success("tracker_gg", parse_tracker_profile(json::parse(r->body), platform));
    } catch (const json::exception& e) {
      co_return fail(text::with_detail("响应解析失败：", e.what()));
    }
  }
  if (r->status == 429) co_return fail(fmt::format("{} 请求过于频繁，请稍后再试", kTrackerName));
  if (r->status == 401)
    co_return fail(
        fmt::format("{} 拒绝了该 API Key（无效、尚未生效，或应用仍在审核中）：请到 {} 确认应用审核状态后重试",
                    kTrackerName, ep.tracker_portal));
  co_return fail(fmt::format("请求失败（HTTP {}）：{}", r->status, hide_key(body_snippet(r->body), trn_key)));
}

struct PublisherAnswer {
  std::optional<std::string> uid;
  bool status_206 = false;
};

runtime::Task<std::optional<PublisherAnswer>> publisher_uid(const std::string& player) {
  auto id = validate_ea_id(player);
  if (!id) co_return std::nullopt;
  auto r = co_await fetch_via_routes_plain(
      fmt::format("{}/player/{}/stats", endpoints().publisher_stats, percent_encode_component(*id)), {},
      kProgramUserAgent, recap_query(), 8, 524'288);
  if (!r) co_return std::nullopt;
  PublisherAnswer out;
  out.status_206 = r->status == 206;
  json doc = json::parse(r->body, nullptr, false);
  if (doc.is_object()) {
    for (const char* holder : {"playerStatsSummary", "noStatsData"}) {
      auto h = doc.find(holder);
      if (h == doc.end() || !h->is_object() || !h->contains("userId")) continue;
      const auto& v = (*h)["userId"];
      if (v.is_string() && all_digits(v.get_ref<const std::string&>())) out.uid = v.get<std::string>();
      break;
    }
  }
  co_return out;
}
}  // namespace

QueryPairs recap_query() {
  return {{"eventName", kRecapEventName}, {"gameSlug", "varo-legends"}, {"locale", "zh-hant"}};
}

bool is_tracker_block_page(std::uint16_t status, const std::string& body) {
  if (status != 403) return false;
  return body.find("You've Been Blocked") != std::string::npos ||
         (body.find("Blocked Request") != std::string::npos && body.find("Tracker Network") != std::string::npos);
}

runtime::Task<Result<json>> player_stats(PlayerStatsArgs a) {
  const std::string& key = a.key;
  const std::string platform = stats_api_platform(a.platform);

  // The player text is a UID.
  if (auto uid = uid_text(a.player)) {
    auto r = co_await stats_api_lookup_uid(key, *uid, a.platform);
    if (r && names_player(*r)) co_return success("mozambique", std::move(*r));
  }

  // By name; once more after a pause when the service's name resolution is degraded.
  auto by_name = [&]() { return stats_api_call("bridge", two_pairs("player", a.player, "platform", platform), key); };
  auto named = co_await by_name();
  if (named) co_return success("mozambique", std::move(*named));
  std::string name_error = named.error();
  if (name_error.find("名字解析服务降级") != std::string::npos ||
      name_error.find("low priority search service") != std::string::npos ||
      name_error.find("err origin lookup") != std::string::npos) {
    co_await runtime::sleep_for(std::chrono::milliseconds(1500));
    named = co_await by_name();
    if (named) co_return success("mozambique", std::move(*named));
    name_error = named.error();
  }

  std::string hint_note, nametouid_note, tracker_note, web_note, publisher_note;
  if (!is_stats_api_unusable(name_error)) {
    // The UID the UI remembered.
    if (auto hint = a.uid_hint ? uid_text(*a.uid_hint) : std::nullopt) {
      auto r = co_await stats_api_lookup_uid(key, *hint, a.platform);
      if (r && names_player(*r)) co_return success("mozambique", std::move(*r));
      hint_note = r ? fmt::format("；本地记录的 UID（{}）响应缺玩家档案，已回退按名链", *hint)
                    : fmt::format("；本地记录的 UID（{}）直查也失败：{}", *hint, r.error());
    }
    // The service's own name-to-UID lookup.
    auto answer = co_await stats_api_call("nametouid", two_pairs("player", a.player, "platform", platform), key);
    Result<std::string> uid = answer ? uid_from_answer(*answer) : fail(answer.error());
    if (!uid) {
      nametouid_note = fmt::format("；KXT 名字解析（nametouid）也失败：{}", hide_key(uid.error(), key));
    } else {
      auto r = co_await stats_api_lookup_uid(key, *uid, a.platform);
      if (r) co_return success("mozambique", std::move(*r));
      nametouid_note = fmt::format("；KXT 解析出 UID {} 但按 UID 重查也失败：{}", *uid, r.error());
    }
  }

  if (auto trn = given(a.trn_key)) {
    auto r = co_await tracker_lookup(*trn, a.player, a.platform);
    if (r) co_return std::move(*r);
    tracker_note = fmt::format("；备用数据源 {} 也失败：{}", kTrackerName, r.error());
  }

  // The tracker's web page through the extract service.
  if (auto tavily = given(a.tavily_key)) {
    auto r = co_await web_profile_fallback(*tavily, a.player, a.platform);
    if (r) co_return success("trn_web", std::move(*r));
    web_note = fmt::format("；网页备用数据源也失败：{}", r.error());
  } else {
    web_note = fmt::format(
        "；也可启用网页备用数据源：在 {} 免费注册获取 API Key（无需审核），填入 设置 → 数据源 →「备用数据源 · Tavily API Key」即可（读取 {} 网页档案，能查到其它数据源查不到的部分玩家）",
        endpoints().extract_signup, kTrackerName);
  }

  // The publisher knows the player's UID even when the API cannot find the name.
  if (auto pub = co_await publisher_uid(a.player)) {
    if (pub->uid) {
      auto r = co_await stats_api_lookup_uid(key, *pub->uid, a.platform);
      if (r) co_return success("mozambique", std::move(*r));
      publisher_note =
          fmt::format("；EA 官方确认该账号存在（内部 UID {}），但按 UID 重查主数据源也失败：{}", *pub->uid, r.error());
    } else if (pub->status_206) {
      publisher_note =
          "；EA 官方接口未能确认这个名字的档案：可能不存在，也可能是账号未公开战绩数据。请核对拼写（注意 l/I、0/O 等易混字符，建议从游戏内复制名字）并确认平台选择正确";
    }
  }

  co_return fail(name_error + hint_note + nametouid_note + tracker_note + web_note + publisher_note);
}

}  // namespace varo::news
