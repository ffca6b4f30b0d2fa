// Fuzz target: the tracker's profile documents, read into the statistics document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "news/stats_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const auto d = varo::news::parse_tracker_profile(doc, "PC");
  // The document keeps its shape whatever the input.
  const auto& g = d.at("global");
  if (!g.at("name").is_string() || !g.at("uid").is_string() || !g.at("rank").at("rankName").is_string())
    __builtin_trap();
  const auto& div = g.at("rank").at("rankDiv");
  if (!div.is_null() && (!div.is_number_unsigned() || div.get<unsigned>() < 1 || div.get<unsigned>() > 4))
    __builtin_trap();
  const auto& items = d.at("legends").at("selected").at("data");
  if (!items.is_array() || items.size() != 3 || items[0].at("name") != "Kills" || items[2].at("name") != "Wins")
    __builtin_trap();
  for (const char* k : {"kills", "damage", "wins"})
    if (!g.at("total").at(k).is_object()) __builtin_trap();
  (void)d.dump();
  return 0;
}
