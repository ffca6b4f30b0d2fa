#pragma once
// Small text rules of the player-statistics lookup and the season recap: how names go into URLs,
// how EA IDs and player texts are checked, how an answer's body is quoted in an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::news {

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex): a path segment, never "+".
std::string percent_encode_component(std::string_view text);

// The trimmed EA ID, or "请输入 EA ID" / "EA ID 过长" / "EA ID 含非法字符".
Result<std::string> validate_ea_id(std::string_view text);

// Control characters dropped, cut after 120 characters; key-like URL parameters masked, since
// servers echo the request back in their error pages.
std::string body_snippet(std::string_view text);

// The statistics API's platform code for the UI's platform text.
std::string stats_api_platform(std::string_view platform);

// The tracker website's platform slug ("xbl", "psn", else "origin").
std::string tracker_platform_slug(std::string_view platform);

// The trimmed player text, or "玩家标识不能为空" / "玩家标识过长（超过 64 字符）".
Result<std::string> player_name_rule(std::string_view text);

// 5 to 20 ASCII digits after trimming: the trimmed text.
std::optional<std::string> uid_text(std::string_view text);

// Whether a statistics answer names a player ("global" with a usable name or uid).
bool names_player(const nlohmann::ordered_json& answer);

// An error of the statistics API that means the service cannot be used at all.
bool is_stats_api_unusable(std::string_view error);

// A copy of `text` with every occurrence of the (trimmed, non-empty) key replaced by "***" and
// key-like URL parameters masked.
std::string hide_key(std::string_view text, std::string_view key);

}  // namespace varo::news
