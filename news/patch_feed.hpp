#pragma once
// The game's patch notes and announcements from its Steam news, as classified items with a tier, a
// change list and a plain-text body. The maker's mirror is asked first; the Steam Web API only when
// the mirror fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::news::patch_feed {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kBodyLimit = 524'288;
inline constexpr std::uint64_t kTimeoutSecs = 15;
inline constexpr std::size_t kMaxChanges = 600;
inline constexpr std::size_t kMaxBodyChars = 60'000;

enum class BlockKind { Heading, Paragraph, ListItem, TableRow };

struct ContentBlock {
  std::string heading;  // the heading path; empty when no heading is open
  std::string text;
  BlockKind kind = BlockKind::Paragraph;
  bool operator==(const ContentBlock&) const = default;
};

enum class ChangeKind { Fixed, Adjusted, Testing, Investigating, Resolved, Reminder, DevNote, Text };
const char* kind_name(ChangeKind k);

// Announcement bracket markup to blocks; never fails, drops what it cannot place.
std::vector<ContentBlock> markup_to_blocks(std::string_view contents);

// The title in lower case begins with the game's name and then "latest update" or a m/d/yyyy date.
bool is_update_title(std::string_view lower_title);
// A line's leading label ("Fixed:", "Known Issue:" …) and the text after its colon.
std::optional<std::pair<ChangeKind, std::string>> classify_line(std::string_view text);
// The Steam "newsitems" array to the returned items, newest first.
json classify_news_items(const json& items);

// The body of either source: the classified items or the reason it cannot be used.
Result<json> parse_news_body(std::string_view body);
std::string unavailable_error(const std::vector<std::string>& record, std::string_view reason);

runtime::Task<Result<json>> patch_feed();

}  // namespace varo::news::patch_feed
