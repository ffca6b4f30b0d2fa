#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liveapi/messages.hpp"

namespace varo::liveapi {
namespace {

std::string json_string_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

struct TextCase {
  const char* name;
  std::string text;
  TextKind kind;
};

TEST(LiveApiMessages, TextsAreSortedByTheirRules) {
  const std::vector<TextCase> cases = {
      {"event object", R"({"category":"x"})", TextKind::Event},
      {"session by gameVersion", R"({"gameVersion":"v1"})", TextKind::Session},
      {"session by apiVersion null", R"({"apiVersion":null,"x":1})", TextKind::Session},
      {"nested key is no session", R"({"data":{"gameVersion":"v1"}})", TextKind::Event},
      {"array has no keys", R"(["gameVersion"])", TextKind::Event},
      {"number", "42", TextKind::Event},
      {"not json", "not json", TextKind::Invalid},
      {"two documents", "{} {}", TextKind::Invalid},
      {"empty", "", TextKind::Invalid},
      {"longest text is parsed", json_string_of(kMaxTextBytes), TextKind::Event},
      {"one byte longer is not", json_string_of(kMaxTextBytes + 1), TextKind::TooLong},
      {"too long even if invalid", std::string(kMaxTextBytes + 1, '{'), TextKind::TooLong},
      {"deep but printable", std::string(kMaxEventNesting, '[') + std::string(kMaxEventNesting, ']'), TextKind::Event},
      {"too deep to print", std::string(kMaxEventNesting + 1, '[') + std::string(kMaxEventNesting + 1, ']'),
       TextKind::Invalid},
      {"deep enough to overflow the stack", std::string(100'000, '[') + std::string(100'000, ']'), TextKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_text(c.text).kind, c.kind);
  }
}

TEST(LiveApiMessages, EventsKeepTheirKeyOrder) {
  const auto m = classify_text(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_EQ(m.kind, TextKind::Event);
  EXPECT_EQ(m.value.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(LiveApiMessages, BinaryEventsCarryLengthAndFirstBytes) {
  for (std::size_t len : {std::size_t{0}, std::size_t{3}, kBinaryDataBytes, std::size_t{10'000}}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const json e = binary_event(payload);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e.begin().key(), "category");
    EXPECT_EQ(e["category"], "_binary_frame");
    EXPECT_EQ(e["len"], len);
    const auto& data = e["data"];
    ASSERT_EQ(data.size(), std::min(len, kBinaryDataBytes));
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], payload[i]);
  }
}

}  // namespace
}  // namespace varo::liveapi
