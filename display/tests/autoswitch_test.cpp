// The switching configuration as the command reads it: key normalisation, clamping and choice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "display/autoswitch.hpp"
#include "display/foreground.hpp"

namespace varo::color_filter {
namespace {

using J = nlohmann::ordered_json;

TEST(AutoSwitch, KeysNormaliseToOneName) {
  const std::pair<std::string, std::string> cases[] = {
      {"R5VARO", "r5varo.exe"},
      {" r5varo.EXE\u3000", "r5varo.exe"},
      {"r5varo_dx12.exe", "r5varo.exe"},
      {"R5VARO_DX12", "r5varo.exe"},
      {"   ", ""},
      {"", ""},
      {std::string(129, 'a'), ""},
      {std::string(128, 'a'), std::string(128, 'a') + ".exe"},
      {"ГРА", "ГРА.exe"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_game_key(in), want) << in;
}

TEST(AutoSwitch, ReaderClampsPerGameValuesAndKeepsTheSmallestKey) {
  auto c = read_autoswitch_config(J::parse(
      R"({"enabled":true,"desktop":{"gamma":250},"per_game":{"r5varo":{"gamma":-300},"R5VARO":{"gamma":250}}})"));
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->per_game.size(), 1u);
  EXPECT_EQ(c->per_game.at("r5varo.exe").gamma, 100);  // "R5VARO" sorts first
  EXPECT_EQ(c->desktop.gamma, 250);                    // passed on unclamped
  EXPECT_EQ(choose_params(*c, std::string("r5varo_dx12.exe")).gamma, 100);
  EXPECT_EQ(choose_params(*c, std::string("other.exe")).gamma, 250);
  EXPECT_EQ(choose_params(*c, std::nullopt).gamma, 250);
}

TEST(AutoSwitch, OnlyTheFirstSixtyFourKeysTakePart) {
  J per = J::object();
  for (int i = 0; i < 70; ++i) per[fmt::format("g{:02}", i)] = J{{"gamma", 1}};
  auto c = read_autoswitch_config(J{{"enabled", true}, {"desktop", J::object()}, {"per_game", per}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->per_game.size(), 64u);
  EXPECT_FALSE(c->per_game.contains("g64.exe"));
}

TEST(AutoSwitch, BadShapesAreRefused) {
  for (const char* bad :
       {R"({"enabled":1,"desktop":{}})", R"({"enabled":true,"desktop":{},"per_game":null})", R"({"desktop":{}})",
        R"([true])", R"([true,{},{},1])", R"({"enabled":true,"desktop":{},"per_game":{"a":{"gamma":0.5}}})"})
    EXPECT_FALSE(read_autoswitch_config(J::parse(bad))) << bad;
  EXPECT_TRUE(read_autoswitch_config(J::parse(R"([false,{}])")));
}

TEST(CaptureForeground, DelayIsClampedToHalfASecondUpToFifteen) {
  const std::pair<std::optional<std::uint64_t>, unsigned> cases[] = {
      {std::nullopt, 5000}, {0, 500}, {499, 500}, {2000, 2000}, {15000, 15000}, {100000, 15000}};
  for (const auto& [in, want] : cases) EXPECT_EQ(capture_delay_ms(in), want);
}

}  // namespace
}  // namespace varo::color_filter
