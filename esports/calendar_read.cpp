#include <cstdlib>
#include <span>

#include <fmt/format.h>
#include <boost/url.hpp>

#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "esports/calendar.hpp"

namespace varo::algs {

namespace {

using ojson = nlohmann::ordered_json;

struct Field {
  const char* name;
  bool required;
};

// One record's member values by field, in declaration order (nullptr: absent or null), with the
// JSON pointer of each so a type fault can say where it stands.
struct Members {
  std::vector<const ojson*> values;
  std::vector<std::string> pointers;
};

class Reader {
 public:
  explicit Reader(const jsonutil::StrictDoc& doc) : doc_(doc) {}

  std::string at(const std::string& pointer) const { return doc_.at(pointer); }

  // Object form by name, array form by position; `fields` in declaration order.
  Result<Members> members(const ojson& v, const std::string& ptr, std::string_view record,
                          std::span<const Field> fields) const {
    Members m;
    m.values.assign(fields.size(), nullptr);
    m.pointers.resize(fields.size());
    if (v.is_object()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        m.pointers[i] = ptr + "/" + jsonutil::pointer_token(fields[i].name);
        auto it = v.find(fields[i].name);
        if (it == v.end()) {
          if (fields[i].required) return fail(fmt::format("missing field `{}`{}", fields[i].name, at(ptr)));
          continue;
        }
        if (it->is_null() && !fields[i].required) continue;
        m.values[i] = &*it;
      }
      return m;
    }
    if (v.is_array()) {
      if (v.size() < fields.size())
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements{}", v.size(), record,
                                fields.size(), at(ptr)));
      if (v.size() > fields.size())
        return fail(fmt::format("trailing characters{}", at(ptr + "/" + std::to_string(fields.size()))));
      for (std::size_t i = 0; i < fields.size(); ++i) {
        m.pointers[i] = ptr + "/" + std::to_string(i);
        if (v[i].is_null() && !fields[i].required) continue;
        m.values[i] = &v[i];
      }
      return m;
    }
    return fail(fmt::format("invalid type: {}, expected struct {}{}", jsonutil::describe_found(v), record, at(ptr)));
  }

  Result<std::string> text(const ojson& v, const std::string& ptr) const { return jsonutil::read_string(v, at(ptr)); }
  Result<std::optional<std::string>> opt_text(const ojson* v, const std::string& ptr) const {
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(VARO_TRY(text(*v, ptr)));
  }
  Result<bool> flag(const ojson& v, const std::string& ptr) const { return jsonutil::read_bool(v, at(ptr)); }
  Result<std::uint8_t> small(const ojson& v, const std::string& ptr) const {
    if (v.is_number_unsigned() || v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(v.get<std::uint64_t>());
      return fail(fmt::format("invalid value: {}, expected u8{}", jsonutil::describe_found(v), at(ptr)));
    }
    return fail(fmt::format("invalid type: {}, expected u8{}", jsonutil::describe_found(v), at(ptr)));
  }
  Result<std::optional<std::uint8_t>> opt_small(const ojson* v, const std::string& ptr) const {
    if (!v) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(VARO_TRY(small(*v, ptr)));
  }
  Status sequence(const ojson& v, const std::string& ptr) const {
    if (v.is_array()) return {};
    return fail(fmt::format("invalid type: {}, expected a sequence{}", jsonutil::describe_found(v), at(ptr)));
  }

  template <class T, class F>
  Result<std::vector<T>> list(const ojson& v, const std::string& ptr, F&& one) const {
    VARO_TRY(sequence(v, ptr));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(VARO_TRY(one(v[i], ptr + "/" + std::to_string(i))));
    return out;
  }

  Result<CalendarSlotSession> session(const ojson& v, const std::string& ptr) const {
    static constexpr Field kFields[] = {{"label", true}, {"apiDay", true}, {"startsAt", true}, {"games", false}};
    auto m = VARO_TRY(members(v, ptr, "CalendarSlotSession", kFields));
    CalendarSlotSession s;
    s.label = VARO_TRY(text(*m.values[0], m.pointers[0]));
    s.api_day = VARO_TRY(text(*m.values[1], m.pointers[1]));
    s.starts_at = VARO_TRY(text(*m.values[2], m.pointers[2]));
    s.games = VARO_TRY(opt_small(m.values[3], m.pointers[3]));
    return s;
  }

  Result<CalendarScheduleSlot> slot(const ojson& v, const std::string& ptr) const {
    static constexpr Field kFields[] = {{"id", true},      {"kind", true},           {"order", true},
                                        {"week", false},   {"startsAt", false},      {"endsAt", false},
                                        {"label", true},   {"apiStage", true},       {"apiDay", true},
                                        {"groups", false}, {"stateOverride", false}, {"sessions", false}};
    auto m = VARO_TRY(members(v, ptr, "CalendarScheduleSlot", kFields));
    CalendarScheduleSlot s;
    s.id = VARO_TRY(text(*m.values[0], m.pointers[0]));
    s.kind = VARO_TRY(text(*m.values[1], m.pointers[1]));
    s.order = VARO_TRY(small(*m.values[2], m.pointers[2]));
    s.week = VARO_TRY(opt_small(m.values[3], m.pointers[3]));
    s.starts_at = VARO_TRY(opt_text(m.values[4], m.pointers[4]));
    s.ends_at = VARO_TRY(opt_text(m.values[5], m.pointers[5]));
    s.label = VARO_TRY(text(*m.values[6], m.pointers[6]));
    s.api_stage = VARO_TRY(text(*m.values[7], m.pointers[7]));
    s.api_day = VARO_TRY(text(*m.values[8], m.pointers[8]));
    s.groups = VARO_TRY(opt_text(m.values[9], m.pointers[9]));
    s.state_override = VARO_TRY(opt_text(m.values[10], m.pointers[10]));
    if (m.values[11])
      s.sessions = VARO_TRY(list<CalendarSlotSession>(
          *m.values[11], m.pointers[11], [this](const ojson& e, const std::string& p) { return session(e, p); }));
    return s;
  }

  Result<std::vector<CalendarScheduleSlot>> slots(const ojson& v, const std::string& ptr) const {
    return list<CalendarScheduleSlot>(v, ptr, [this](const ojson& e, const std::string& p) { return slot(e, p); });
  }

  Result<CalendarQualifiedTeam> team(const ojson& v, const std::string& ptr) const {
    static constexpr Field kFields[] = {{"name", true}, {"region", true}, {"placement", true}, {"group", false}};
    auto m = VARO_TRY(members(v, ptr, "CalendarQualifiedTeam", kFields));
    CalendarQualifiedTeam t;
    t.name = VARO_TRY(text(*m.values[0], m.pointers[0]));
    t.region = VARO_TRY(text(*m.values[1], m.pointers[1]));
    t.placement = VARO_TRY(small(*m.values[2], m.pointers[2]));
    t.group = VARO_TRY(opt_text(m.values[3], m.pointers[3]));
    return t;
  }

  Result<TimelineItem> timeline_item(const ojson& v, const std::string& ptr) const {
    static constexpr Field kFields[] = {{"date", true}, {"datePrecision", false}, {"zh", true},
                                        {"en", true},   {"done", true},           {"current", false}};
    auto m = VARO_TRY(members(v, ptr, "TimelineItem", kFields));
    TimelineItem t;
    t.date = VARO_TRY(text(*m.values[0], m.pointers[0]));
    t.date_precision = VARO_TRY(opt_text(m.values[1], m.pointers[1]));
    t.zh = VARO_TRY(text(*m.values[2], m.pointers[2]));
    t.en = VARO_TRY(text(*m.values[3], m.pointers[3]));
    t.done = VARO_TRY(flag(*m.values[4], m.pointers[4]));
    if (m.values[5]) t.current = VARO_TRY(flag(*m.values[5], m.pointers[5]));
    return t;
  }

  Result<CalendarEvent> event(const ojson& v, const std::string& ptr) const {
    static constexpr Field kFields[] = {{"key", true},
                                        {"zh", true},
                                        {"en", true},
                                        {"date", true},
                                        {"datePrecision", false},
                                        {"status", true},
                                        {"tier", true},
                                        {"view", true},
                                        {"regions", false},
                                        {"scores", false},
                                        {"champion", false},
                                        {"prize", false},
                                        {"qualifiedTeams", false},
                                        {"brief", false},
                                        {"rule", false},
                                        {"path", false},
                                        {"schedule", false},
                                        {"globalSchedule", false},
                                        {"display", false}};
    auto m = VARO_TRY(members(v, ptr, "CalendarEvent", kFields));
    CalendarEvent e;
    e.key = VARO_TRY(text(*m.values[0], m.pointers[0]));
    e.zh = VARO_TRY(text(*m.values[1], m.pointers[1]));
    e.en = VARO_TRY(text(*m.values[2], m.pointers[2]));
    e.date = VARO_TRY(text(*m.values[3], m.pointers[3]));
    e.date_precision = VARO_TRY(opt_text(m.values[4], m.pointers[4]));
    e.status = VARO_TRY(text(*m.values[5], m.pointers[5]));
    e.tier = VARO_TRY(text(*m.values[6], m.pointers[6]));
    e.view = VARO_TRY(text(*m.values[7], m.pointers[7]));
    if (m.values[8])
      e.regions = VARO_TRY(list<std::string>(*m.values[8], m.pointers[8],
                                             [this](const ojson& x, const std::string& p) { return text(x, p); }));
    e.scores = VARO_TRY(opt_text(m.values[9], m.pointers[9]));
    e.champion = VARO_TRY(opt_text(m.values[10], m.pointers[10]));
    e.prize = VARO_TRY(opt_text(m.values[11], m.pointers[11]));
    if (m.values[12])
      e.qualified_teams = VARO_TRY(list<CalendarQualifiedTeam>(
          *m.values[12], m.pointers[12], [this](const ojson& x, const std::string& p) { return team(x, p); }));
    e.brief = VARO_TRY(opt_text(m.values[13], m.pointers[13]));
    e.rule = VARO_TRY(opt_text(m.values[14], m.pointers[14]));
    e.path = VARO_TRY(opt_text(m.values[15], m.pointers[15]));
    if (const ojson* s = m.values[16]) {
      if (!s->is_object())
        return fail(
            fmt::format("invalid type: {}, expected a map{}", jsonutil::describe_found(*s), at(m.pointers[16])));
      std::map<std::string, std::vector<CalendarScheduleSlot>> by_region;
      for (const auto& [region, list_value] : s->items())
        by_region[region] = VARO_TRY(slots(list_value, m.pointers[16] + "/" + jsonutil::pointer_token(region)));
      e.schedule = std::move(by_region);
    }
    if (m.values[17]) e.global_schedule = VARO_TRY(slots(*m.values[17], m.pointers[17]));
    if (m.values[18]) e.display = *m.values[18];
    return e;
  }

  Result<AlgsCalendarPayload> payload() const {
    static constexpr Field kFields[] = {
        {"schemaVersion", true}, {"generatedAt", true}, {"timeline", true}, {"events", true}};
    auto m = VARO_TRY(members(doc_.value, "", "AlgsCalendarPayload", kFields));
    AlgsCalendarPayload p;
    p.schema_version = VARO_TRY(jsonutil::read_u32(*m.values[0], at(m.pointers[0])));
    p.generated_at = VARO_TRY(text(*m.values[1], m.pointers[1]));
    p.timeline = VARO_TRY(list<TimelineItem>(
        *m.values[2], m.pointers[2], [this](const ojson& x, const std::string& q) { return timeline_item(x, q); }));
    p.events = VARO_TRY(list<CalendarEvent>(*m.values[3], m.pointers[3],
                                            [this](const ojson& x, const std::string& q) { return event(x, q); }));
    return p;
  }

 private:
  const jsonutil::StrictDoc& doc_;
};

}  // namespace

Result<AlgsCalendarPayload> read_calendar_records(std::string_view bytes) {
  auto doc = VARO_TRY(jsonutil::parse_strict(bytes));
  return Reader(doc).payload();
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

template <class T>
void put(ojson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

ojson write_session(const CalendarSlotSession& s) {
  ojson o = ojson::object();
  o["label"] = s.label;
  o["apiDay"] = s.api_day;
  o["startsAt"] = s.starts_at;
  put(o, "games", s.games);
  return o;
}

ojson write_slot(const CalendarScheduleSlot& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["kind"] = s.kind;
  o["order"] = s.order;
  put(o, "week", s.week);
  put(o, "startsAt", s.starts_at);
  put(o, "endsAt", s.ends_at);
  o["label"] = s.label;
  o["apiStage"] = s.api_stage;
  o["apiDay"] = s.api_day;
  put(o, "groups", s.groups);
  put(o, "stateOverride", s.state_override);
  if (s.sessions) {
    ojson list = ojson::array();
    for (const auto& x : *s.sessions) list.push_back(write_session(x));
    o["sessions"] = std::move(list);
  }
  return o;
}

ojson write_slots(const std::vector<CalendarScheduleSlot>& slots) {
  ojson list = ojson::array();
  for (const auto& s : slots) list.push_back(write_slot(s));
  return list;
}

ojson write_event(const CalendarEvent& e) {
  ojson o = ojson::object();
  o["key"] = e.key;
  o["zh"] = e.zh;
  o["en"] = e.en;
  o["date"] = e.date;
  put(o, "datePrecision", e.date_precision);
  o["status"] = e.status;
  o["tier"] = e.tier;
  o["view"] = e.view;
  put(o, "regions", e.regions);
  put(o, "scores", e.scores);
  put(o, "champion", e.champion);
  put(o, "prize", e.prize);
  if (e.qualified_teams) {
    ojson list = ojson::array();
    for (const auto& t : *e.qualified_teams) {
      ojson team = ojson::object();
      team["name"] = t.name;
      team["region"] = t.region;
      team["placement"] = t.placement;
      put(team, "group", t.group);
      list.push_back(std::move(team));
    }
    o["qualifiedTeams"] = std::move(list);
  }
  put(o, "brief", e.brief);
  put(o, "rule", e.rule);
  put(o, "path", e.path);
  if (e.schedule) {
    ojson by_region = ojson::object();
    for (const auto& [region, slots] : *e.schedule) by_region[region] = write_slots(slots);
    o["schedule"] = std::move(by_region);
  }
  if (e.global_schedule) o["globalSchedule"] = write_slots(*e.global_schedule);
  put(o, "display", e.display);
  return o;
}

}  // namespace

ojson write_calendar_payload(const AlgsCalendarPayload& doc) {
  ojson o = ojson::object();
  o["schemaVersion"] = doc.schema_version;
  o["generatedAt"] = doc.generated_at;
  ojson timeline = ojson::array();
  for (const auto& t : doc.timeline) {
    ojson item = ojson::object();
    item["date"] = t.date;
    put(item, "datePrecision", t.date_precision);
    item["zh"] = t.zh;
    item["en"] = t.en;
    item["done"] = t.done;
    put(item, "current", t.current);
    timeline.push_back(std::move(item));
  }
  o["timeline"] = std::move(timeline);
  ojson events = ojson::array();
  for (const auto& e : doc.events) events.push_back(write_event(e));
  o["events"] = std::move(events);
  return o;
}

nlohmann::json calendar_sorted_value(const AlgsCalendarPayload& doc) {
  // nlohmann::json keeps object members in a std::map, whose order is the byte order of the keys;
  // going through the text re-sorts the carried-through display values as well.
  return nlohmann::json::parse(write_calendar_payload(doc).dump());
}

// ---- Addresses --------------------------------------------------------------------------------

const std::string& feed_base() {
  static const std::string base = [] {
    std::string fallback = "https://varotoolkit.com";
    const char* v = std::getenv("VARO_FEED_BASE");
    if (!v) return fallback;
    std::string s = text::trim_ascii(v);
    while (s.ends_with('/')) s.pop_back();
    auto parsed = boost::urls::parse_absolute_uri(s);
    if (!parsed || parsed->scheme() != "https" || !parsed->has_authority() || parsed->host().empty() ||
        parsed->has_query() || parsed->has_fragment() || !parsed->encoded_path().empty())
      return fallback;
    return s;
  }();
  return base;
}

namespace {

// The WHATWG parse the rule needs: scheme and host lower-cased, the default port dropped.
std::optional<boost::urls::url> normalised(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();
  std::string host = text::ascii_lower(u.encoded_host());
  u.set_encoded_host(host);
  if (u.scheme() == "https" && u.has_port() && u.port() == "443") u.remove_port();
  if (u.scheme() == "http" && u.has_port() && u.port() == "80") u.remove_port();
  if (u.has_authority() && u.encoded_path().empty()) u.set_encoded_path("/");
  return u;
}

std::string host_of_base() {
  auto u = normalised(feed_base());
  return u ? std::string(u->encoded_host()) : std::string();
}

}  // namespace

Result<std::string> resolve_payload_url(std::string_view payload_url) {
  if (!payload_url.empty() && payload_url.front() == '/') return feed_base() + std::string(payload_url);
  auto u = normalised(payload_url);
  if (!u) return fail("清单下载地址无效");
  if (u->scheme() != "https" || !u->has_authority() || u->encoded_host().empty() ||
      u->encoded_host() != host_of_base() || u->has_port() || u->has_query() || u->has_fragment())
    return fail("内容下载地址不在白名单");
  return std::string(u->buffer());
}

std::string url_path(std::string_view url) {
  auto u = normalised(url);
  if (!u) return {};
  return std::string(u->encoded_path());
}

}  // namespace varo::algs
