#include "share/session/sources.hpp"

#include <limits>

#include "core/text.hpp"

namespace varo::share {

std::optional<std::uint64_t> parse_u64_dec_or_hex(std::string_view raw) {
  std::string_view s = varo::text::trim_unicode(raw);
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

bool audio_supported(std::string_view kind, const capture::Capabilities& caps) {
  if (kind == "window") return caps.process_audio;
  if (kind == "display") return caps.system_audio;
  return false;
}

}  // namespace varo::share

namespace varo::share::commands {

runtime::Task<Result<std::vector<SourceEntry>>> list_sources() {
  // A named job: GCC 12 mishandles a closure built inside a co_await expression.
  auto job = []() -> Result<std::vector<SourceEntry>> {
    auto exe = VARO_TRY(capture::helper_exe_path());
    auto caps = VARO_TRY(capture::probe_capabilities(exe));
    auto sources = VARO_TRY(capture::list_sources(exe));
    std::vector<SourceEntry> out;
    out.reserve(sources.size());
    for (auto& s : sources) {
      const bool audio = audio_supported(s.kind, *caps);
      out.push_back(SourceEntry{std::move(s), audio});
    }
    return out;
  };
  co_return co_await runtime::blocking_flat("列出共享源", std::move(job));
}

}  // namespace varo::share::commands
