// Fuzz targets: the overview page reader (bracket), the score-matrix page reader (matrix), and the
// cache record of either kind. The first byte picks the page (even) or the stored record (odd).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "esports/bracket.hpp"
#include "esports/cache.hpp"
#include "esports/matrix.hpp"

namespace {

using ojson = nlohmann::ordered_json;

#ifdef ESPORTS_FUZZ_MATRIX
void page(std::string_view text) {
  auto doc = varo::algs_matrix::parse_matrix_page(text);
  if (!doc) return;
  const auto series = (*doc)["series"].get<std::size_t>();
  if (series == 0 || (*doc)["teams"].empty()) __builtin_trap();
  if ((*doc)["bans_by_game"].size() != series || (*doc)["maps_by_game"].size() != series) __builtin_trap();
  for (const auto& t : (*doc)["teams"]) {
    if (t["games"].size() != series || t["name"].get<std::string>().empty()) __builtin_trap();
    for (const auto& g : t["games"])
      if (g["p"].get<unsigned>() > 20) __builtin_trap();
  }
  // The stored form reads back as the same document.
  auto back = varo::algs_matrix::read_matrix_document(ojson::parse(doc->dump()));
  if (!back || *back != *doc) __builtin_trap();
}
bool payload_ok(const ojson& v) { return varo::algs_matrix::read_matrix_document(v).has_value(); }
#else
void page(std::string_view text) {
  auto doc = varo::algs_matrix::parse_bracket_page(text);
  if (!doc) return;
  if (!varo::algs_matrix::is_bracket_document(*doc)) __builtin_trap();
  if ((*doc)["groups"].size() > 4 || (*doc)["series"].size() > 6) __builtin_trap();
}
bool payload_ok(const ojson& v) { return varo::algs_matrix::is_bracket_document(v); }
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) page(text);
  else (void)varo::algs_matrix::parse_cache_record(text, "k", payload_ok);
  return 0;
}
