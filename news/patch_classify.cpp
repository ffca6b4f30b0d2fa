// Which Steam announcements are patch notes, their tier, and the change lines in their blocks.
#include <algorithm>
#include <limits>
#include <set>

#include "core/text.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"
#include "news/patch_feed.hpp"
#include "news/unicode_text.hpp"

namespace varo::news::patch_feed {

namespace {

enum class Tier { Hotfix, PatchNote, DesignerNote, Anticheat, MatchmakingTest };

const char* tier_name(Tier t) {
  switch (t) {
    case Tier::Hotfix: return "hotfix";
    case Tier::PatchNote: return "patch_note";
    case Tier::DesignerNote: return "designer_note";
    case Tier::Anticheat: return "anticheat";
    case Tier::MatchmakingTest: return "matchmaking_test";
  }
  return "notice";
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::optional<Tier> tier_of(const json& tags, std::string_view t, std::string_view c) {
  for (const auto& tag : tags)
    if (tag.is_string() && tag.get_ref<const std::string&>() == "vo_marketing_message") return std::nullopt;
  bool preview = contains(c, "[previewyoutube");
  if (contains(t, "[ama]")) return std::nullopt;
  if (preview && (contains(t, "trailer") || contains(t, " event"))) return std::nullopt;
  if (contains(t, "weapon charm") || contains(t, "ea play")) return std::nullopt;
  for (std::string_view k : {"anti cheat team", "anti-cheat", "anticheat", "ban wave", "competitive integrity"})
    if (contains(t, k)) return Tier::Anticheat;
  if (contains(t, "matchmaking")) return Tier::DesignerNote;
  if (contains(t, "patch notes")) return Tier::PatchNote;
  if (contains(t, "designer's notes") || contains(t, "designer notes")) return Tier::DesignerNote;
  if (is_update_title(t)) {
    if (contains(c, "testing:") && !contains(c, "fixed:")) return Tier::MatchmakingTest;
    return Tier::Hotfix;
  }
  return std::nullopt;
}

std::optional<ChangeKind> section_of(ChangeKind k) {
  switch (k) {
    case ChangeKind::Fixed:
    case ChangeKind::Adjusted:
    case ChangeKind::Testing:
    case ChangeKind::Resolved: return k;
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> read_run(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == start) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

const char* kind_name(ChangeKind k) {
  static constexpr const char* kNames[] = {"fixed",    "adjusted", "testing",  "investigating",
                                           "resolved", "reminder", "dev_note", "text"};
  return kNames[static_cast<int>(k)];
}

bool is_update_title(std::string_view t) {
  constexpr std::string_view kGame = "varo legends";
  if (!t.starts_with(kGame) || t.size() == kGame.size()) return false;
  std::string_view rest = t.substr(kGame.size());
  for (;;) {
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-' || rest[0] == ':')) rest.remove_prefix(1);
    else if (rest.starts_with("\u2122")) rest.remove_prefix(3);
    else break;
  }
  if (rest.size() > 12 && rest.starts_with("latest update")) return true;
  std::string_view window = text::first_chars(rest, 11);
  std::size_t i = 0;
  auto month = read_run(window, i);
  if (!month || i >= window.size() || window[i++] != '/') return false;
  auto day = read_run(window, i);
  if (!day || i >= window.size() || window[i++] != '/') return false;
  auto year = read_run(window, i);
  return year && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31 && *year >= 2000;
}

std::optional<std::pair<ChangeKind, std::string>> classify_line(std::string_view line) {
  static constexpr std::pair<std::string_view, ChangeKind> kLabels[] = {{"investigating", ChangeKind::Investigating},
                                                                        {"known issue", ChangeKind::Investigating},
                                                                        {"reminder", ChangeKind::Reminder},
                                                                        {"resolved", ChangeKind::Resolved},
                                                                        {"adjusted", ChangeKind::Adjusted},
                                                                        {"dev note", ChangeKind::DevNote},
                                                                        {"testing", ChangeKind::Testing},
                                                                        {"fixed", ChangeKind::Fixed},
                                                                        {"update", ChangeKind::Text},
                                                                        {"wildcard", ChangeKind::Text},
                                                                        {"new", ChangeKind::Text}};
  std::size_t first = 0;
  while (first < line.size() &&
         !((line[first] >= 'a' && line[first] <= 'z') || (line[first] >= 'A' && line[first] <= 'Z')))
    ++first;
  if (first == line.size()) return std::nullopt;
  std::string_view r = line.substr(first);
  std::string l = text::ascii_lower(r.substr(0, std::min<std::size_t>(r.size(), 64)));
  for (const auto& [label, kind] : kLabels) {
    if (!std::string_view(l).starts_with(label)) continue;
    std::size_t j = label.size();
    while (j < r.size() && r[j] == ' ') ++j;
    if (j < r.size() && r[j] == ':') return std::pair{kind, std::string(text::trim_unicode(r.substr(j + 1)))};
  }
  return std::nullopt;
}

json classify_news_items(const json& items) {
  struct Built {
    std::int64_t published;
    json doc;
  };
  std::vector<Built> built;
  std::set<std::string> seen;
  if (!items.is_array()) return json::array();
  for (const auto& item : items) {
    if (!item.is_object() || !feedjson::member(item, "gid").is_string()) continue;
    auto gid = feedjson::text(item, "gid");
    if (!seen.insert(gid).second) continue;
    if (feedjson::text(item, "feedname") != "steam_community_announcements") continue;
    auto title = feedjson::text(item, "title");
    auto contents = feedjson::text(item, "contents");
    std::int64_t date = feedjson::signed_int(item, "date").value_or(0);
    auto tier = tier_of(feedjson::member(item, "tags"), unicode::lower(title), unicode::lower(contents));
    if (!tier) continue;
    auto blocks = markup_to_blocks(contents);

    std::string body;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) body += '\n';
      body += blocks[i].text;
    }
    if (text::char_count(body) > kMaxBodyChars) body = std::string(text::first_chars(body, kMaxBodyChars)) + "\u2026";

    json changes = json::array();
    std::size_t found = 0;
    std::optional<ChangeKind> section;
    // The flag also counts unlabelled lines under a section that a non-section label interrupted:
    // they are part of that section's list in the post, even though none of them becomes a change.
    std::optional<ChangeKind> counting_section;
    auto add = [&](ChangeKind k, const ContentBlock& b, std::string t) {
      if (changes.size() < kMaxChanges)
        changes.push_back(json{{"kind", kind_name(k)},
                               {"heading", b.heading.empty() ? json(nullptr) : json(b.heading)},
                               {"text", std::move(t)}});
    };
    const bool loose = *tier == Tier::Hotfix || *tier == Tier::PatchNote;
    for (const auto& b : blocks) {
      if (b.kind == BlockKind::Heading) {
        section.reset();
        counting_section.reset();
        continue;
      }
      if (auto label = classify_line(b.text)) {
        section = section_of(label->first);
        if (section) counting_section = section;
        if (!label->second.empty()) {
          ++found;
          add(label->first, b, std::move(label->second));
        }
        continue;
      }
      if (!loose) continue;
      if (section) {
        ++found;
        add(*section, b, b.text);
      } else if (*tier == Tier::PatchNote && (b.kind == BlockKind::ListItem || b.kind == BlockKind::TableRow)) {
        ++found;
        add(ChangeKind::Text, b, b.text);
      } else if (counting_section) {
        ++found;
      }
    }
    json doc{{"id", gid},
             {"title", title},
             {"publishedAt", date},
             {"sourceUrl", endpoints().steam_store + "/news/app/1172470/view/" + gid},
             {"tier", tier_name(*tier)},
             {"changes", std::move(changes)},
             {"truncated", found > kMaxChanges},
             {"body", std::move(body)},
             {"sourceLabel", "Steam 官方公告"}};
    built.push_back({date, std::move(doc)});
  }
  std::stable_sort(built.begin(), built.end(),
                   [](const Built& a, const Built& b) { return a.published > b.published; });
  json out = json::array();
  for (auto& b : built) out.push_back(std::move(b.doc));
  return out;
}

}  // namespace varo::news::patch_feed
