// Fuzz target: the page text the web-extract service returns, read line by line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "news/web_profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace n = varo::news;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = n::read_web_profile(text);
  const auto& f = read.fields;
  if (!read.found && (f.level || f.kills || f.rank_points || !f.rank_text.empty() || !f.legend.empty()))
    __builtin_trap();
  if (f.rank_points && *f.rank_points < 0) __builtin_trap();
  // A recent match may name division 0 ("Platinum 0"); never more than 4.
  if (f.division && *f.division > 4) __builtin_trap();
  (void)n::web_profile_log_line(text, read);
  if (read.found) (void)n::summarize_web_profile(f, "x", "PC").dump();
  for (const auto& line : n::clean_page_lines(text))
    if (line.empty() || line.starts_with("![") || line.front() == ' ' || line.back() == ' ') __builtin_trap();
  return 0;
}
