#pragma once
// What one message of the game's live-data client is to the receiver: a text is an event, a session
// message, or refused (too long, or not one JSON document); a binary message is passed on as its
// length and first bytes, never decoded. No sockets here, so the rules can be fuzzed on their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varo::liveapi {

using json = nlohmann::ordered_json;

// Texts longer than this are dropped unparsed.
inline constexpr std::size_t kMaxTextBytes = 262'144;
// How many leading bytes of a binary message an event carries.
inline constexpr std::size_t kBinaryDataBytes = 4'096;
// Deeper JSON cannot be copied or printed without running out of stack: such a text is not taken
// as an event.
inline constexpr std::size_t kMaxEventNesting = 512;

enum class TextKind {
  TooLong,  // counted as received and as a parse error, nothing emitted
  Invalid,  // the same
  Session,  // replaces the session; no counter moves
  Event,    // counted as received and forwarded, emitted as it is
};

struct TextMessage {
  TextKind kind = TextKind::Invalid;
  json value;  // the parsed value for Session and Event
};

TextMessage classify_text(std::string_view text);

// The event for a binary message: {"category":"_binary_frame","len":N,"data":[first bytes]}.
json binary_event(std::span<const std::uint8_t> payload);

}  // namespace varo::liveapi
