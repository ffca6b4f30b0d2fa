/*
 * Turns a platform's raw status response into one StreamStatusResult that says live, offline or
 * unknown, and converts that result to and from JSON for the UI and for storage.
 * interpret_status_body picks the platform's interpreter, which parses the body, checks the
 * platform's own error code, maps its status flag to a state and only then fills in the optional
 * details. Responses that are malformed, contradictory or unrecognised become unknown with a
 * reason instead of an exception. The interpreters do no network work and share no mutable state
 * here; the clock is read through test_seams.
 */
#include "streams/status.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

namespace varo::streams {

namespace {

// Null in, null out: lookups can be nested without checking each level, and a missing parent looks
// the same as a missing member. The returned pointer refers into the document, so the parsed root
// must outlive it.
const json* member(const json* v, std::string_view name) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(name);
  return it == v->end() ? nullptr : &*it;
}

// An RFC 6901 pointer from `root`, array elements by decimal index.
const json* at_pointer(const json& root, std::string_view pointer) {
  // A missing step returns nullptr, but a JSON null that is present returns a pointer to it;
  // twitch relies on that difference. An empty pointer yields the root itself.
  const json* cur = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto slash = pointer.find('/');
    std::string token(pointer.substr(0, slash));
    // The slash stays at the front of the remainder because each round expects one: /data/user
    // leaves /user after the first token.
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Unescaping in a single left-to-right pass keeps ~01 as the literal ~1; replacing ~0 first
      // and ~1 afterwards would turn it into a slash.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        unescaped.push_back(token[i]);
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(unescaped);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Only plain decimal indexes pass: 0 and 10 are accepted, while 01, - and an empty token are
      // not.
      if (unescaped.empty() || unescaped.find_first_not_of("0123456789") != std::string::npos ||
          (unescaped.size() > 1 && unescaped[0] == '0'))
        return nullptr;
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(unescaped.data(), unescaped.data() + unescaped.size(), idx);
      if (ec != std::errc() || idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Goes through lenient_int, so both 1200 and "1200" give 1200; a negative or unreadable figure
// becomes "no count" rather than wrapping to a huge unsigned value.
std::optional<std::uint64_t> count(const json* v) {
  auto n = lenient_int(v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::optional<json> parse_body(std::string_view body) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which is turned
  // into nullopt for the callers.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The check time is stamped here, so results made by the live, offline and unknown builders carry
// the moment of interpretation.
StreamStatusResult built(std::string key, const char* state) {
  StreamStatusResult r;
  r.key = std::move(key);
  r.state = state;
  r.checked_at = test_seams::unix_ms();
  return r;
}

// Same state as any other unknown, but marked deterministic: the platform itself answered that the
// room does not exist, as opposed to a blocked or malformed response.
StreamStatusResult not_found(std::string key, std::string_view reason) {
  auto r = unknown_result(std::move(key), reason);
  r.deterministic = true;
  return r;
}

// ---- platforms ----

StreamStatusResult twitch(std::string key, std::string_view body) {
  auto root = parse_body(body);
  if (!root) return unknown_result(std::move(key), "Twitch 返回的不是 JSON（可能被风控拦截）");
  // Errors are checked before data, and the mere presence of an errors array settles the outcome,
  // even an empty one, which keeps the default message.
  if (const json* errors = member(&*root, "errors"); errors && errors->is_array()) {
    std::string message = "未知错误";
    if (!errors->empty()) {
      const json* m = member(&(*errors)[0], "message");
      if (m && m->is_string()) message = m->get<std::string>();
    }
    return unknown_result(std::move(key), fmt::format("Twitch 接口错误：{}", message));
  }
  const json* user = at_pointer(*root, "/data/user");
  // A missing user means the response has the wrong shape, while an explicit null means the
  // channel was not found. Only the second is deterministic, so the order and separation of these
  // two checks matter.
  if (!user) return unknown_result(std::move(key), "Twitch 响应缺少 data.user 字段");
  if (user->is_null()) return not_found(std::move(key), "Twitch 未找到该频道，请检查频道名");
  if (!user->is_object()) return unknown_result(std::move(key), "Twitch 返回的 user 不是对象");
  const json* stream = member(user, "stream");
  if (!stream) return unknown_result(std::move(key), "Twitch 响应缺少 stream 字段");
  StreamStatusResult r;
  // An explicit null stream is the offline signal; a missing stream was already turned into
  // unknown above, so an incomplete response is never reported as offline.
  if (stream->is_null()) {
    r = offline_result(std::move(key));
  } else if (stream->is_object()) {
    r = live_result(std::move(key));
  } else {
    return unknown_result(std::move(key), "Twitch 返回的 stream 字段形态异常");
  }
  r.anchor = text_member(member(user, "displayName"));
  r.avatar = secure_address(text_member(member(user, "profileImageURL")));
  // Here stream is known to be an object, so the title, game, cover and viewer lookups are
  // meaningful; an offline result keeps just the anchor and avatar.
  if (r.state == "live") {
    const json* game = member(stream, "game");
    std::optional<std::string> game_name;
    if (game && game->is_object()) game_name = text_member(member(game, "displayName"));
    r.title = title_with_game(text_member(member(stream, "title")), game_name);
    if (auto cover = text_member(member(stream, "previewImageURL"))) r.cover = secure_address(twitch_cover(*cover));
    r.viewers = count(member(stream, "viewersCount"));
  }
  return r;
}

StreamStatusResult bilibili(std::string key, std::string_view body) {
  auto root = parse_body(body);
  if (!root) return unknown_result(std::move(key), "B站返回的不是 JSON（可能被风控拦截）");
  auto code = lenient_int(member(&*root, "code"));
  if (!code) return unknown_result(std::move(key), "B站响应缺少 code 字段");
  if (*code != 0) {
    std::string message = text_member(member(&*root, "msg")).value_or(fmt::format("错误码 {}", *code));
    // Code -352 gets its own text but stays non-deterministic, unlike code 1, which is the
    // platform's answer that the room is missing.
    if (*code == -352) return unknown_result(std::move(key), "B站风控拦截，本次不给结论");
    if (*code == 1) return not_found(std::move(key), fmt::format("B站未找到该房间（{}）", message));
    return unknown_result(std::move(key), fmt::format("B站接口返回 code={}：{}", *code, message));
  }
  const json* data = member(&*root, "data");
  if (!data || !data->is_object()) return unknown_result(std::move(key), "B站响应缺少 data 字段");
  auto flag = lenient_int(member(data, "live_status"));
  if (!flag) return unknown_result(std::move(key), "B站响应缺少 live_status 字段");
  StreamStatusResult r;
  if (*flag == 0) {
    // Each path moves key exactly once; after this chain the name is read from r, not from key.
    r = offline_result(std::move(key));
  } else if (*flag == 1 || *flag == 2) {
    // Flag 2 counts as live but also sets replay. For flag 1 replay stays unset, so to_ui_json
    // leaves the field out instead of writing false.
    r = live_result(std::move(key));
    if (*flag == 2) r.replay = true;
  } else {
    return unknown_result(std::move(key), fmt::format("B站返回未知直播状态 {}", *flag));
  }
  r.title = text_member(member(data, "title"));
  r.cover = secure_address(text_member(member(data, "user_cover")));
  // An unusable time such as 0000-00-00 00:00:00 fails the year check in parse_china_datetime,
  // leaving started_at unset without affecting the state.
  if (auto t = text_member(member(data, "live_time"))) r.started_at = parse_china_datetime(*t);
  if (r.state == "live") r.viewers = count(member(data, "online"));
  return r;
}

StreamStatusResult douyu(std::string key, std::string_view body) {
  auto root = parse_body(body);
  if (!root) return unknown_result(std::move(key), "斗鱼返回的不是 JSON（可能被风控拦截）");
  auto error = lenient_int(member(&*root, "error"));
  if (!error) return unknown_result(std::move(key), "斗鱼响应缺少 error 字段");
  // 101 must be tested before the general non-zero check, which would otherwise report a missing
  // room as a plain unknown.
  if (*error == 101)
    return not_found(std::move(key),
                     fmt::format("斗鱼：{}", text_member(member(&*root, "msg")).value_or("房间未找到")));
  if (*error != 0) return unknown_result(std::move(key), fmt::format("斗鱼接口返回 error={}", *error));
  const json* data = member(&*root, "data");
  if (!data || !data->is_object()) return unknown_result(std::move(key), "斗鱼响应缺少 data 字段");
  auto flag = lenient_int(member(data, "room_status"));
  if (!flag) return unknown_result(std::move(key), "斗鱼响应缺少 room_status 字段");
  StreamStatusResult r;
  // The flag values differ from bilibili's: here 1 is live and 2 is offline, and anything else,
  // including 0, is unknown.
  if (*flag == 1) {
    r = live_result(std::move(key));
  } else if (*flag == 2) {
    r = offline_result(std::move(key));
  } else {
    return unknown_result(std::move(key), fmt::format("斗鱼返回未知直播状态 {}", *flag));
  }
  r.title = text_member(member(data, "room_name"));
  r.anchor = text_member(member(data, "owner_name"));
  r.avatar = secure_address(text_member(member(data, "avatar")));
  if (auto t = text_member(member(data, "start_time"))) r.started_at = parse_china_datetime(*t);
  r.cover = secure_address(text_member(member(data, "room_thumb")));
  if (r.state == "live") r.viewers = count(member(data, "online"));
  return r;
}

StreamStatusResult huya(std::string key, std::string_view body) {
  auto root = parse_body(body);
  if (!root) return unknown_result(std::move(key), "虎牙返回的不是 JSON（可能被风控拦截）");
  auto status = lenient_int(member(&*root, "status"));
  if (status && *status == 422) return not_found(std::move(key), "虎牙：房间不存在或已注销，请检查链接");
  // The reason distinguishes an absent status, shown as None, from an unexpected one, shown for
  // example as Some(500).
  if (!status || *status != 200)
    return unknown_result(std::move(key),
                          fmt::format("虎牙接口返回 status={}", status ? fmt::format("Some({})", *status) : "None"));
  const json* data = member(&*root, "data");
  if (!data || !data->is_object()) return unknown_result(std::move(key), "虎牙响应缺少 data 对象");
  auto flag = text_member(member(data, "realLiveStatus"));
  if (!flag) return unknown_result(std::move(key), "虎牙响应缺少 realLiveStatus 字段");
  std::string upper = *flag;
  // Only ASCII letters are folded, so "on", "On" and "ON" compare equal whatever the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  StreamStatusResult r;
  if (upper == "ON") {
    r = live_result(std::move(key));
  } else if (upper == "OFF") {
    r = offline_result(std::move(key));
  } else {
    return unknown_result(std::move(key), fmt::format("虎牙返回未知状态 {}", upper));
  }
  const json* live = member(data, "liveData");
  // A liveData of the wrong type is treated as absent. The details then stay empty, but the state
  // from realLiveStatus still holds.
  if (live && !live->is_object()) live = nullptr;
  const json* profile = member(data, "profileInfo");
  if (profile && !profile->is_object()) profile = nullptr;
  r.anchor = text_member(member(live, "nick"));
  r.avatar = secure_address(text_member(member(live, "avatar180")));
  r.title = text_member(member(live, "introduction"));
  if (!r.title) r.title = text_member(member(live, "roomName"));
  r.cover = secure_address(text_member(member(live, "screenshot")));
  if (r.state == "live") {
    r.viewers = count(member(live, "totalCount"));
    r.title = title_with_game(r.title, text_member(member(live, "gameFullName")));
  }
  // profileInfo only fills gaps, so the live data's name and avatar take precedence when both are
  // present.
  if (!r.anchor) r.anchor = text_member(member(profile, "nick"));
  if (!r.avatar) r.avatar = secure_address(text_member(member(profile, "avatar180")));
  return r;
}

std::string trim_unicode_copy(std::string_view s) { return std::string(text::trim_unicode(s)); }

}  // namespace

// ---- builders and forms ----

StreamStatusResult live_result(std::string key) { return built(std::move(key), "live"); }
StreamStatusResult offline_result(std::string key) { return built(std::move(key), "offline"); }
StreamStatusResult unknown_result(std::string key, std::string_view reason) {
  auto r = built(std::move(key), "unknown");
  // 160 characters of reason are kept; clip_reason adds an ellipsis beyond that, so a cut reason
  // is one character longer.
  r.reason = clip_reason(reason, 160);
  return r;
}

// Unset optionals are omitted rather than written as null, so a consumer must treat a missing key
// as "not known". from_stored_json reads these same key names, so a rename has to be made in both
// places.
json to_ui_json(const StreamStatusResult& r) {
  json j = json::object();
  j["key"] = r.key;
  j["state"] = r.state;
  if (r.title) j["title"] = *r.title;
  if (r.anchor) j["anchor"] = *r.anchor;
  if (r.avatar) j["avatar"] = *r.avatar;
  if (r.cover) j["cover"] = *r.cover;
  if (r.viewers) j["viewers"] = *r.viewers;
  if (r.replay) j["replay"] = *r.replay;
  if (r.started_at) j["startedAt"] = *r.started_at;
  if (r.reason) j["reason"] = *r.reason;
  j["checkedAt"] = r.checked_at;
  j["fromCache"] = r.from_cache;
  return j;
}

// Adds deterministic on top of the UI form; emit_status_updated sends the plain UI form, so
// listeners do not receive this flag.
json to_stored_json(const StreamStatusResult& r) {
  json j = to_ui_json(r);
  j["deterministic"] = r.deterministic;
  return j;
}

// Strict inverse of to_stored_json: key, state, checkedAt and fromCache are required, the rest may
// be missing or null. One field of the wrong type rejects the whole record, so a partly read
// result is never returned.
std::optional<StreamStatusResult> from_stored_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  StreamStatusResult r;
  // Returns false only for a value of the wrong type; missing and null count as success and leave
  // the output unset.
  auto text = [&](const char* name, std::optional<std::string>& out) {
    const json* m = member(&v, name);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  const json* key = member(&v, "key");
  const json* state = member(&v, "state");
  const json* checked = member(&v, "checkedAt");
  const json* from_cache = member(&v, "fromCache");
  if (!key || !key->is_string() || !state || !state->is_string() || !checked || !checked->is_number_unsigned() ||
      !from_cache || !from_cache->is_boolean())
    return std::nullopt;
  r.key = key->get<std::string>();
  r.state = state->get<std::string>();
  if (r.state != "live" && r.state != "offline" && r.state != "unknown") return std::nullopt;
  r.checked_at = checked->get<std::uint64_t>();
  r.from_cache = from_cache->get<bool>();
  if (!text("title", r.title) || !text("anchor", r.anchor) || !text("avatar", r.avatar) || !text("cover", r.cover) ||
      !text("reason", r.reason))
    return std::nullopt;
  if (const json* m = member(&v, "viewers"); m && !m->is_null()) {
    if (!m->is_number_unsigned()) return std::nullopt;
    r.viewers = m->get<std::uint64_t>();
  }
  if (const json* m = member(&v, "replay"); m && !m->is_null()) {
    if (!m->is_boolean()) return std::nullopt;
    r.replay = m->get<bool>();
  }
  if (const json* m = member(&v, "startedAt"); m && !m->is_null()) {
    if (!m->is_number_integer()) return std::nullopt;
    // Non-negative integers are parsed as unsigned, so an ordinary start time arrives that way.
    // Values above the int64 maximum are refused here because the conversion below would not
    // preserve them.
    if (m->is_number_unsigned() &&
        m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    r.started_at = m->get<std::int64_t>();
  }
  // A record without this flag is still accepted and keeps the struct's default.
  if (const json* m = member(&v, "deterministic"); m && !m->is_null()) {
    if (!m->is_boolean()) return std::nullopt;
    r.deterministic = m->get<bool>();
  }
  return r;
}

// Platform names must match exactly, including case. An unlisted one yields an unknown result, so
// callers always get a result carrying their key.
StreamStatusResult interpret_status_body(std::string_view platform, std::string key, std::string_view body) {
  if (platform == "twitch") return twitch(std::move(key), body);
  if (platform == "bilibili") return bilibili(std::move(key), body);
  if (platform == "douyu") return douyu(std::move(key), body);
  if (platform == "huya") return huya(std::move(key), body);
  if (platform == "douyin") return interpret_douyin_body(std::move(key), body);
  return unknown_result(std::move(key), "该平台暂未提供可公开访问的开播状态接口");
}

StreamStatusResult interpret_douyin_body(std::string key, std::string_view body) {
  // Tested before parsing because an empty body would also fail as JSON, and the more specific
  // reason would be lost.
  if (text::trim_unicode(body).empty()) return unknown_result(std::move(key), "抖音返回空响应（会话 Cookie 未生效）");
  auto root = parse_body(body);
  if (!root) return unknown_result(std::move(key), "抖音返回的不是 JSON（可能被风控拦截）");
  auto code = lenient_int(member(&*root, "status_code"));
  if (!code) return unknown_result(std::move(key), "抖音响应缺少 status_code 字段");
  if (*code == 4001038) return not_found(std::move(key), "抖音：房间不存在或内容不可见，请检查链接");
  if (*code != 0) return unknown_result(std::move(key), fmt::format("抖音接口返回 status_code={}", *code));
  const json* room = at_pointer(*root, "/data/data/0");
  if (!room) return unknown_result(std::move(key), "抖音响应缺少房间数据");
  auto status = lenient_int(member(room, "status"));
  if (!status) return unknown_result(std::move(key), "抖音响应缺少 status 字段");
  const json* flag_v = at_pointer(*root, "/data/room_status");
  auto flag = lenient_int(flag_v);
  bool has_stream = member(room, "stream_url") != nullptr;
  StreamStatusResult r;
  // Live needs three agreeing signals: status 2, room_status 0 and a stream_url member. A missing
  // room_status compares unequal to both 0 and 2, so it leads to the contradiction branch, not to
  // a guess.
  if (*status == 2 && flag == 0 && has_stream) {
    r = live_result(std::move(key));
  } else if (*status == 4 && flag == 2) {
    r = offline_result(std::move(key));
  } else if (*status == 2 || *status == 4) {
    // Unlike the unrecognised status below, a contradiction does not return early, so this unknown
    // result still receives anchor, avatar and title.
    r = unknown_result(std::move(key), "抖音返回的开播字段互相矛盾，本次不给结论");
  } else {
    return unknown_result(std::move(key), fmt::format("抖音返回未知状态 {}", *status));
  }
  r.anchor = text_member(at_pointer(*root, "/data/user/nickname"));
  if (const json* a = at_pointer(*root, "/data/user/avatar_thumb/url_list/0"); a && a->is_string())
    r.avatar = secure_address(a->get<std::string>());
  r.title = text_member(member(room, "title"));
  if (r.state == "live") {
    if (const json* c = at_pointer(*room, "/cover/url_list/0"); c && c->is_string())
      r.cover = secure_address(c->get<std::string>());
    const json* audience = member(room, "user_count_str");
    // The audience figure is display text, hence parse_viewer_text instead of count; a missing one
    // becomes an empty string, which parses to nullopt.
    r.viewers = parse_viewer_text(audience && audience->is_string() ? audience->get<std::string>() : std::string());
  }
  return r;
}

void emit_status_updated(const StreamStatusResult& r) { events::emit_all("stream-status-updated", to_ui_json(r)); }

// ---- helpers ----

std::optional<std::int64_t> lenient_int(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // An unsigned value above the int64 maximum is rejected, since the cast would otherwise turn
    // it negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Only integers and strings pass. A floating-point number such as 1.0 falls through to the
  // string test and gives nullopt.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (!v->is_string()) return std::nullopt;
  std::string t = trim_unicode_copy(v->get<std::string>());
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so the sign is rebuilt: "+5" is parsed as
  // "5". Parsing the minus together with the digits also lets the smallest int64 through, whose
  // magnitude alone would overflow.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return std::nullopt;
  return out;
}

// Blank text counts as absent, which is what lets the fallbacks, such as huya's roomName after
// introduction, take effect.
std::optional<std::string> text_member(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_unicode_copy(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> secure_address(std::optional<std::string> address) {
  if (address && address->starts_with("http://")) return "https://" + address->substr(7);
  return address;
}

// The limit counts characters, not bytes, so multi-byte Chinese text is not cut in the middle of a
// character.
std::string clip_reason(std::string_view text, std::size_t limit) {
  auto trimmed = text::trim_unicode(text);
  if (text::char_count(trimmed) <= limit) return std::string(trimmed);
  return std::string(text::first_chars(trimmed, limit)) + "…";
}

// Reads figures such as "1.5万+": the plus is dropped, the part before 万 is 1.5, and the result is
// 15000. A w or W works like 万, and text after the unit is ignored.
std::optional<std::uint64_t> parse_viewer_text(std::string_view input) {
  std::string t = text::ascii_lower(text::trim_unicode(input));
  std::erase(t, '+');
  std::string_view number = t;
  double multiplier = 1;
  auto wan = t.find("万");
  auto w = t.find('w');
  // npos is the largest size_t, so the minimum is the earlier unit found, or npos when neither is
  // there.
  auto cut = std::min(wan, w);
  if (cut != std::string::npos) {
    number = std::string_view(t).substr(0, cut);
    multiplier = 10000;
  }
  std::string n = trim_unicode_copy(number);
  // This character filter also keeps out words such as inf and nan, which std::from_chars would
  // accept for a double.
  if (n.empty() || n.find_first_not_of("0123456789.e-") != std::string::npos) return std::nullopt;
  double value = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  if (ec != std::errc() || p != n.data() + n.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  double figure = std::trunc(multiplier * value);
  // The limit rounds to 2^64 as a double. Clamping has to precede the cast, because converting an
  // out-of-range double to an integer is undefined.
  if (figure >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(figure);
}

// Days since 1970-01-01 in the Gregorian calendar. January and February count as the end of the
// previous year, which puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes seconds and returns milliseconds. It accepts times from the start of 2020 UTC up to 366
// days ahead of now; placeholder zeros and far-off values give nullopt.
std::optional<std::int64_t> plausible_start_ms(std::int64_t secs) {
  const auto now = static_cast<std::int64_t>(test_seams::unix_secs());
  if (secs <= 1577836799 || secs > now + 31622400) return std::nullopt;
  return secs * 1000;
}

// Reads "YYYY-MM-DD hh:mm:ss" as UTC+8 and returns UTC milliseconds: "2024-01-01 08:00:00" gives
// 1704067200000.
std::optional<std::int64_t> parse_china_datetime(std::string_view input) {
  std::string t = trim_unicode_copy(input);
  auto space = t.find(' ');
  if (space == std::string::npos) return std::nullopt;
  auto fields = [](std::string_view s, char sep, std::int64_t(&out)[3]) {
    for (int i = 0; i < 3; ++i) {
      auto pos = s.find(sep);
      // The first two fields must be followed by a separator and the third must not, so "2024-01"
      // and "2024-01-01-1" both fail.
      if ((i < 2) == (pos == std::string_view::npos)) return false;
      std::string_view part = s.substr(0, pos);
      if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
      if (ec != std::errc()) return false;
      s = pos == std::string_view::npos ? std::string_view{} : s.substr(pos + 1);
    }
    return true;
  };
  std::int64_t date[3], time[3];
  if (!fields(std::string_view(t).substr(0, space), '-', date) ||
      !fields(std::string_view(t).substr(space + 1), ':', time))
    return std::nullopt;
  // The fields hold digits only, so the time parts cannot be negative and need just an upper
  // bound. Second 60 allows for a leap second.
  if (date[0] < 2000 || date[0] > 2100 || date[1] < 1 || date[1] > 12 || date[2] < 1 || date[2] > 31 || time[0] > 23 ||
      time[1] > 59 || time[2] > 60)
    return std::nullopt;
  // Subtracting 28800 seconds, 8 hours, moves the China wall-clock time to UTC.
  std::int64_t secs = days_from_civil(date[0], static_cast<unsigned>(date[1]), static_cast<unsigned>(date[2])) * 86400 +
                      time[0] * 3600 + time[1] * 60 + time[2] - 28800;
  return plausible_start_ms(secs);
}

std::optional<std::string> title_with_game(std::optional<std::string> title, std::optional<std::string> game) {
  if (!game) return title;
  if (!title) return game;
  // A title that already names the game is left alone: "Chess night" with "Chess" stays as it is,
  // while "Evening" becomes "Evening·Chess".
  if (title->find(*game) != std::string::npos) return title;
  return fmt::format("{}·{}", *title, *game);
}

std::string twitch_cover(std::string address) {
  static constexpr std::string_view kSize = "{width}x{height}";
  // The search resumes 7 characters on, the length of 440x248, so it continues just past the
  // inserted text; a different size string would need that step adjusted.
  for (auto pos = address.find(kSize); pos != std::string::npos; pos = address.find(kSize, pos + 7))
    address.replace(pos, kSize.size(), "440x248");
  return address;
}

}  // namespace varo::streams
