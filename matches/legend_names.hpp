#pragma once
// The legends the portrait table holds, in table order, and the file of each portrait.
#include <array>
#include <string>
#include <string_view>

namespace varo::matches::legend {

inline constexpr std::array<std::string_view, 28> kLegendNames = {
    "Alter",    "Ash",        "Axle",    "Ballistic", "Bangalore", "Bloodhound", "Catalyst",
    "Caustic",  "Conduit",    "Crypto",  "Fuse",      "Gibraltar", "Horizon",    "Lifeline",
    "Loba",     "Mad Maggie", "Mirage",  "Newcastle", "Octane",    "Pathfinder", "Rampart",
    "Revenant", "Seer",       "Sparrow", "Valkyrie",  "Vantage",   "Wattson",    "Wraith"};

// "Mad Maggie" → "mad-maggie.webp".
inline std::string portrait_file(std::string_view name) {
  std::string f;
  for (char c : name) f += c == ' ' ? '-' : char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return f + ".webp";
}

}  // namespace varo::matches::legend
