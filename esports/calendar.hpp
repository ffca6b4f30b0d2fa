#pragma once
// The esports calendar document: its records, the one reader that turns bytes into them (with
// every calendar rule applied), and the writers for the command results and the pack cache.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::algs {

struct CalendarSlotSession {
  std::string label;
  std::string api_day;
  std::string starts_at;
  std::optional<std::uint8_t> games;
};

struct CalendarScheduleSlot {
  std::string id;
  std::string kind;
  std::uint8_t order = 0;
  std::optional<std::uint8_t> week;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::string label;
  std::string api_stage;
  std::string api_day;
  std::optional<std::string> groups;
  std::optional<std::string> state_override;
  std::optional<std::vector<CalendarSlotSession>> sessions;
};

struct CalendarQualifiedTeam {
  std::string name;
  std::string region;
  std::uint8_t placement = 0;
  std::optional<std::string> group;
};

struct TimelineItem {
  std::string date;
  std::optional<std::string> date_precision;
  std::string zh;
  std::string en;
  bool done = false;
  std::optional<bool> current;
};

struct CalendarEvent {
  std::string key;
  std::string zh;
  std::string en;
  std::string date;
  std::optional<std::string> date_precision;
  std::string status;
  std::string tier;
  std::string view;
  std::optional<std::vector<std::string>> regions;
  std::optional<std::string> scores;
  std::optional<std::string> champion;
  std::optional<std::string> prize;
  std::optional<std::vector<CalendarQualifiedTeam>> qualified_teams;
  std::optional<std::string> brief;
  std::optional<std::string> rule;
  std::optional<std::string> path;
  std::optional<std::map<std::string, std::vector<CalendarScheduleSlot>>> schedule;
  std::optional<std::vector<CalendarScheduleSlot>> global_schedule;
  std::optional<nlohmann::ordered_json> display;
};

struct AlgsCalendarPayload {
  std::uint32_t schema_version = 0;
  std::string generated_at;
  std::vector<TimelineItem> timeline;
  std::vector<CalendarEvent> events;
};

// The records alone, by shape and type: the reader's own texts (" at line L column C").
Result<AlgsCalendarPayload> read_calendar_records(std::string_view bytes);
// The one door for calendar documents: read, then every calendar rule; one Chinese text.
Result<AlgsCalendarPayload> parse_calendar_payload(std::string_view bytes);

// Declaration order, absent optional fields left out.
nlohmann::ordered_json write_calendar_payload(const AlgsCalendarPayload& doc);
// The same value with every object's keys in byte order, at every depth (the pack's form).
nlohmann::json calendar_sorted_value(const AlgsCalendarPayload& doc);

bool is_valid_calendar_date(std::string_view date, const std::optional<std::string>& precision);
bool is_timestamp_text(std::string_view text);
// Seconds and nanoseconds since 1970 of an RFC 3339 date-time; none when it is not one.
std::optional<std::pair<std::int64_t, std::uint32_t>> rfc3339_instant(std::string_view text);
Status validate_schedule_slots(const std::vector<CalendarScheduleSlot>& slots);

// The maker's feed server ("https://host", no trailing slash); VARO_FEED_BASE may name another
// https address.
const std::string& feed_base();
// A manifest's payloadUrl to the address it is downloaded from, or "清单下载地址无效" /
// "内容下载地址不在白名单".
Result<std::string> resolve_payload_url(std::string_view payload_url);
// The path part of an absolute URL ("/" after the host up to "?" or "#"); empty when it is none.
std::string url_path(std::string_view url);

}  // namespace varo::algs
