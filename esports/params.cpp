#include "esports/params.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace varo::algs_matrix {

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// "Day" then a number 1..9: an optional '+', then digits. `max_digits` bounds how many digits the
// text may carry (0: any); the value must fit a byte before the range check, as the day check reads it.
bool day_number_ok(std::string_view s, std::size_t max_digits) {
  if (!s.starts_with("Day")) return false;
  s.remove_prefix(3);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (max_digits != 0 && s.size() > max_digits) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return value >= 1 && value <= 9;
}

}  // namespace

bool is_valid_split(std::string_view split) {
  static constexpr std::array<std::string_view, 9> kSplits = {
      "Y3-Split1", "Y3-Split2", "Y4-Split1", "Y4-Split2", "Y5-Split1", "Y5-Split2", "Y6-Split1", "Y6-Split2", "Ghost"};
  return one_of(kSplits, split);
}

std::optional<std::string> league_slug(std::string_view league) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLeagues = {{
      {"LCQ", "LCQ"},
      {"PLQ", "PLQ"},
      {"Pro League", "Pro-League"},
      {"ALGS Playoffs", "ALGS-Playoffs"},
      {"ENC Qualifiers", "ENC-Qualifiers"},
      {"ALGS Championship", "ALGS-Championships"},
  }};
  for (const auto& [name, slug] : kLeagues)
    if (name == league) return std::string(slug);
  return std::nullopt;
}

bool is_valid_region(std::string_view region) {
  static constexpr std::array<std::string_view, 5> kRegions = {"NA", "EMEA", "Global", "APAC_N", "APAC_S"};
  return one_of(kRegions, region);
}

bool is_valid_stage(std::string_view stage) {
  static constexpr std::array<std::string_view, 3> kStages = {"Group Stage", "Finals", "Survivor"};
  if (one_of(kStages, stage)) return true;
  // One or two characters after "Day", a '+' counting as one of them.
  if (!stage.starts_with("Day") || stage.size() < 4 || stage.size() > 5) return false;
  return day_number_ok(stage, 0);
}

bool is_valid_day_id(std::string_view day) {
  static constexpr std::array<std::string_view, 11> kDays = {
      "AvB", "AvC", "AvD", "BvC", "BvD", "CvD", "Finals", "Survivor", "WinnersRound1", "LosersRound1", "LosersRound2"};
  if (one_of(kDays, day)) return true;
  return day_number_ok(day, 0);
}

}  // namespace varo::algs_matrix
