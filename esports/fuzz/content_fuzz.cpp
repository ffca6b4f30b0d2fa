// Fuzz targets: the calendar reader with its rules (calendar) and the scoreboard text reader
// (scoreboard). What a reader accepts must also hold the invariants its callers rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "esports/calendar.hpp"
#include "esports/scoreboard.hpp"

namespace {

#ifdef ESPORTS_FUZZ_SCOREBOARD
void one(std::string_view text) {
  auto board = varo::algs::parse_scoreboard_text(text);
  if (!board) return;
  if (board->raw.empty()) __builtin_trap();
  for (std::size_t i = 0; i < board->teams.size(); ++i)
    if (board->teams[i].rank != i + 1 || board->teams[i].name.empty()) __builtin_trap();
  for (const auto& b : board->bans)
    if (b.empty()) __builtin_trap();
  if (board->event.empty() && board->teams.empty()) __builtin_trap();
  (void)varo::algs::scoreboard_json(*board).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
#else
void one(std::string_view text) {
  auto doc = varo::algs::parse_calendar_payload(text);
  if (!doc) return;
  // Both written forms read back to the same document.
  const auto written = varo::algs::write_calendar_payload(*doc);
  const std::string compact = written.dump();
  auto back = varo::algs::parse_calendar_payload(compact);
  if (!back || varo::algs::write_calendar_payload(*back) != written) __builtin_trap();
  auto sorted = varo::algs::parse_calendar_payload(varo::algs::calendar_sorted_value(*doc).dump());
  if (!sorted || varo::algs::write_calendar_payload(*sorted) != written) __builtin_trap();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
