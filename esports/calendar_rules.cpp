#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "esports/calendar.hpp"
#include "esports/params.hpp"

namespace varo::algs {

namespace {

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// An unsigned decimal of one optional '+' and digits, as the date parts are read.
std::optional<unsigned> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool within(std::string_view s, unsigned lo, unsigned hi) {
  auto n = number(s);
  return n && *n >= lo && *n <= hi;
}

bool is_day_name(std::string_view s) { return s.starts_with("Day") && within(s.substr(3), 1, 9); }

std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string debug_week(const std::optional<std::uint8_t>& w) {
  return w ? fmt::format("Some({})", *w) : std::string("None");
}

int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool is_valid_calendar_date(std::string_view date, const std::optional<std::string>& precision) {
  if (!precision) {
    return date.size() == 10 && date[4] == '-' && date[7] == '-' && within(date.substr(0, 4), 2020, 2030) &&
           within(date.substr(5, 2), 1, 12) && within(date.substr(8, 2), 1, 31);
  }
  if (*precision == "month")
    return date.size() == 7 && date[4] == '-' && within(date.substr(0, 4), 2020, 2030) &&
           within(date.substr(5, 2), 1, 12);
  return false;
}

bool is_timestamp_text(std::string_view t) {
  if (t.size() < 20 || t.find('T') == std::string_view::npos) return false;
  if (t.back() == 'Z' || t.back() == 'z') return true;
  return t.size() >= 23 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-');
}

std::optional<std::pair<std::int64_t, std::uint32_t>> rfc3339_instant(std::string_view s) {
  // date-fullyear "-" date-month "-" date-mday ("T"/"t"/" ") HH ":" MM ":" SS [frac] offset
  if (s.size() < 20) return std::nullopt;
  const int y1 = two_digits(s, 0), y2 = two_digits(s, 2);
  if (y1 < 0 || y2 < 0 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const int mo = two_digits(s, 5), d = two_digits(s, 8), h = two_digits(s, 11), mi = two_digits(s, 14),
            sec = two_digits(s, 17);
  const int year = y1 * 100 + y2;
  if (mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60) return std::nullopt;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (d > kDays[static_cast<std::size_t>(mo - 1)] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  const std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = two_digits(zone, 1), om = two_digits(zone, 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + std::min(sec, 59) - offset;
  return std::pair{secs, nanos};
}

Status validate_schedule_slots(const std::vector<CalendarScheduleSlot>& slots) {
  if (slots.empty() || slots.size() > 20) return fail(fmt::format("赛程数量无效：{}", slots.size()));
  std::set<std::string_view> ids;
  unsigned previous_order = 0;
  for (const auto& s : slots) {
    if (!ids.insert(s.id).second) return fail(fmt::format("赛程 slot id 重复：{}", s.id));
    if (s.order < previous_order || s.order < 1 || s.order > 20)
      return fail(fmt::format("赛程 order 无效：{}", s.order));
    previous_order = s.order;
    if (!in(s.kind, {"finals", "regular", "survivor", "group_stage", "regional_final"}))
      return fail(fmt::format("赛程 kind 无效：{}", s.kind));
    if (!in(s.api_stage, {"Finals", "Survivor", "Group Stage"}) && !is_day_name(s.api_stage))
      return fail(fmt::format("赛程 apiStage 无效：{}", s.api_stage));
    if (!in(s.api_day, {"AvB", "AvC", "AvD", "BvC", "BvD", "CvD", "Finals", "Survivor"}) && !is_day_name(s.api_day))
      return fail(fmt::format("赛程 apiDay 无效：{}", s.api_day));
    if (s.kind == "regular" && !(s.week && *s.week >= 1 && *s.week <= 20))
      return fail(fmt::format("常规赛 week 无效：{}", debug_week(s.week)));
    if (s.kind == "group_stage" && !(s.week && *s.week >= 1 && *s.week <= 3))
      return fail(fmt::format("小组赛 week 无效：{}", debug_week(s.week)));
    if (s.starts_at && !is_timestamp_text(*s.starts_at))
      return fail(fmt::format("赛程 startsAt 无效：{}", *s.starts_at));
    if (s.ends_at && !is_timestamp_text(*s.ends_at)) return fail(fmt::format("赛程 endsAt 无效：{}", *s.ends_at));
    if (s.starts_at && s.ends_at) {
      auto a = rfc3339_instant(*s.starts_at), b = rfc3339_instant(*s.ends_at);
      if (!a || !b || !(*b > *a)) return fail("赛程 endsAt 必须晚于 startsAt");
    }
    if (s.id.size() > 80 || s.label.size() > 100) return fail("赛程字符串字段超长");
    if (s.state_override && !in(*s.state_override, {"live", "postponed", "cancelled", "completed"}))
      return fail(fmt::format("赛程 stateOverride 无效：{}", *s.state_override));
    if (s.sessions) {
      const auto& list = *s.sessions;
      if (list.empty() || list.size() > 6) return fail(fmt::format("{} sessions 数量无效：{}", s.id, list.size()));
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        if (e.label.empty() || e.label.size() > 60) return fail(fmt::format("{} session label 无效", s.id));
        if (!algs_matrix::is_valid_day_id(e.api_day))
          return fail(fmt::format("{} session apiDay 无效：{}", s.id, e.api_day));
        if (!is_timestamp_text(e.starts_at))
          return fail(fmt::format("{} session startsAt 无效：{}", s.id, e.starts_at));
        if (e.games && (*e.games < 1 || *e.games > 20))
          return fail(fmt::format("{} session games 无效：{}", s.id, *e.games));
        if (i > 0) {
          // Instants, not texts: "10:00+08:00" is before "09:00Z". A text that is no RFC 3339
          // date-time can only be ordered by its bytes.
          const auto& prev = list[i - 1].starts_at;
          auto a = rfc3339_instant(prev), b = rfc3339_instant(e.starts_at);
          const bool later = (a && b) ? *b > *a : e.starts_at > prev;
          if (!later) return fail(fmt::format("{} sessions 必须按时间严格升序", s.id));
        }
      }
    }
  }
  auto final_slot = std::find_if(slots.begin(), slots.end(),
                                 [](const auto& s) { return s.kind == "finals" || s.kind == "regional_final"; });
  if (final_slot != slots.end() && final_slot + 1 != slots.end()) return fail("地区决赛/总决赛必须位于赛程末尾");
  return {};
}

namespace {

Status check_event(const CalendarEvent& e, std::set<std::string_view>& keys, std::size_t& live) {
  if (!is_valid_calendar_date(e.date, e.date_precision))
    return fail(fmt::format("ALGS 赛历事件日期格式无效：{}（precision: {}）", e.date, debug_text(e.date_precision)));
  if (!in(e.status, {"done", "live", "soon"})) return fail(fmt::format("ALGS 赛历事件 status 无效：{}", e.status));
  if (!in(e.tier, {"lan", "minor", "regional", "qualifier"}))
    return fail(fmt::format("ALGS 赛历事件 tier 无效：{}", e.tier));
  if (!in(e.view, {"pl", "enc", "playoffs", "upcoming"}))
    return fail(fmt::format("ALGS 赛历事件 view 无效：{}", e.view));
  if (e.key.empty()) return fail("ALGS 赛历事件 key 为空");
  if (!keys.insert(e.key).second) return fail(fmt::format("ALGS 赛历事件 key 重复：{}", e.key));
  if (e.status == "live") ++live;
  if (e.regions)
    for (const auto& r : *e.regions)
      if (!in(r, {"APAC_N", "APAC_S", "EMEA", "NA", "Global"}))
        return fail(fmt::format("ALGS 赛历事件 region 无效：{}", r));
  if (e.qualified_teams) {
    const auto& teams = *e.qualified_teams;
    if (teams.empty() || teams.size() > 64)
      return fail(fmt::format("{} qualifiedTeams 数量无效：{}", e.key, teams.size()));
    std::set<std::string_view> names;
    for (const auto& t : teams) {
      if (t.name.empty() || t.name.size() > 60) return fail(fmt::format("qualifiedTeams 队名长度无效：{}", t.name));
      if (!in(t.region, {"APAC_N", "APAC_S", "EMEA", "NA"}))
        return fail(fmt::format("qualifiedTeams region 无效：{}", t.region));
      if (t.placement < 1 || t.placement > 30)
        return fail(fmt::format("qualifiedTeams placement 无效：{}", t.placement));
      if (t.group && !(t.group->size() == 1 && (*t.group)[0] >= 'A' && (*t.group)[0] <= 'D'))
        return fail(fmt::format("qualifiedTeams group 无效：{}", *t.group));
      if (!names.insert(t.name).second) return fail(fmt::format("qualifiedTeams 队名重复：{}", t.name));
    }
  }
  if (e.view == "pl") {
    if (e.status == "live" && !e.schedule) return fail("进行中的职业联赛缺少 schedule");
    if (e.schedule && e.regions) {
      for (const auto& r : *e.regions) {
        auto it = e.schedule->find(r);
        if (it == e.schedule->end()) return fail(fmt::format("{} 缺少赛程", r));
        if (auto ok = validate_schedule_slots(it->second); !ok) return fail(fmt::format("{}：{}", r, ok.error()));
      }
    }
  }
  if (e.view == "playoffs" && e.global_schedule) VARO_TRY(validate_schedule_slots(*e.global_schedule));
  return {};
}

bool too_long(const std::optional<std::string>& v, std::size_t limit) { return v && v->size() > limit; }

}  // namespace

Result<AlgsCalendarPayload> parse_calendar_payload(std::string_view bytes) {
  auto read = read_calendar_records(bytes);
  if (!read) return fail("ALGS 赛历 JSON 解析失败：" + read.error());
  AlgsCalendarPayload doc = std::move(*read);
  if (doc.schema_version != 2)
    return fail(fmt::format("不支持的 ALGS 赛历 schemaVersion：{}，预期 2", doc.schema_version));
  if (!is_timestamp_text(doc.generated_at)) return fail("ALGS 赛历 generatedAt 格式无效，非 ISO 8601 时间戳");
  if (doc.timeline.empty()) return fail("ALGS 赛历 timeline 为空");
  if (doc.events.empty()) return fail("ALGS 赛历 events 为空");
  for (const auto& t : doc.timeline)
    if (!is_valid_calendar_date(t.date, t.date_precision))
      return fail(
          fmt::format("ALGS 赛历时间线日期格式无效：{}（precision: {}）", t.date, debug_text(t.date_precision)));
  std::set<std::string_view> keys;
  std::size_t live = 0;
  for (const auto& e : doc.events) VARO_TRY(check_event(e, keys, live));
  if (live > 1) return fail(fmt::format("ALGS 赛历至多允许 1 个 live 事件，当前：{}", live));
  for (const auto& e : doc.events) {
    if (e.key.size() > 50 || e.zh.size() > 100 || e.en.size() > 200 || too_long(e.champion, 40) ||
        too_long(e.prize, 40) || too_long(e.brief, 500) || too_long(e.rule, 500) || too_long(e.path, 500))
      return fail("ALGS 赛历存在字符串字段超长");
  }
  return doc;
}

}  // namespace varo::algs
