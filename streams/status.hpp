#pragma once
// The live status of one streaming room: the result record, its JSON forms, the reading of each
// platform's room answer, and the helpers those readings share. Reading never fails: whatever
// does not settle the question becomes an "unknown" result with a Chinese reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varo::streams {

using json = nlohmann::ordered_json;

struct StreamStatusResult {
  std::string key;
  std::string state;  // "live", "offline", "unknown"
  std::optional<std::string> title, anchor, avatar, cover;
  std::optional<std::uint64_t> viewers;
  std::optional<bool> replay;
  std::optional<std::int64_t> started_at;  // ms since 1970
  bool deterministic = false;
  std::optional<std::string> reason;
  std::uint64_t checked_at = 0;  // ms since 1970
  bool from_cache = false;
};

// The form the page sees (command result, event): fixed member order, no `deterministic`.
json to_ui_json(const StreamStatusResult& r);
// The form the cache keeps: the page's form plus `deterministic`.
json to_stored_json(const StreamStatusResult& r);
// Reads the stored form; nothing when a required member is missing or of the wrong type.
std::optional<StreamStatusResult> from_stored_json(const json& value);

StreamStatusResult live_result(std::string key);
StreamStatusResult offline_result(std::string key);
StreamStatusResult unknown_result(std::string key, std::string_view reason);

StreamStatusResult interpret_status_body(std::string_view platform, std::string key, std::string_view body);
StreamStatusResult interpret_douyin_body(std::string key, std::string_view body);

// Sends "stream-status-updated" with the page's form to every window.
void emit_status_updated(const StreamStatusResult& r);

// Member helpers.
std::optional<std::int64_t> lenient_int(const json* value);
std::optional<std::string> text_member(const json* value);
std::optional<std::string> secure_address(std::optional<std::string> address);
std::string clip_reason(std::string_view text, std::size_t limit);
std::optional<std::uint64_t> parse_viewer_text(std::string_view text);
std::optional<std::int64_t> parse_china_datetime(std::string_view text);
std::optional<std::int64_t> plausible_start_ms(std::int64_t secs);
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
std::optional<std::string> title_with_game(std::optional<std::string> title, std::optional<std::string> game);
std::string twitch_cover(std::string address);

}  // namespace varo::streams
