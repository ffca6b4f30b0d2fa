/*
 * Turns the helper's source listing, and the source stored in the settings, into something a
 * capture can start on. Display and window sources pass through resolution unchanged. A process
 * source is looked up among the running processes, then matched by pid against the listing, with a
 * display as the last resort. The listing needs the helper's path, its capabilities and its
 * sources in turn, and fails as a whole if one of them fails.
 */
#include "media/sources.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/text.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/process_source.hpp"
#include "platform/x11/connection.hpp"

namespace varo::media {

std::optional<std::uint64_t> parse_u64_dec_or_hex(std::string_view raw) {
  std::string_view s = varo::text::trim_unicode(raw);
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // The sign is looked for after the prefix, so "0x+1f" reads as 31 while "+0x1f" is refused at
  // its 'x'.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tests for overflow before it can happen. In decimal with v = 1844674407370955161, a next
    // digit of 5 just fits the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and
    // the text is refused.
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

runtime::Task<Result<std::vector<SourceEntry>>> list_sources() {
  // A named job: GCC 12 mishandles a closure built inside a co_await expression.
  auto job = []() -> Result<std::vector<SourceEntry>> {
    auto exe = VARO_TRY(capture::helper_exe_path());
    auto caps = VARO_TRY(capture::probe_capabilities(exe));
    auto sources = VARO_TRY(capture::list_sources(exe));
    auto display = platform::x11::Connection::open();
    // Without a connection to the display server this stays false, and windows are listed without
    // the restriction.
    const bool screen_area_only = display && !(*display)->has_composite();
    std::vector<SourceEntry> out;
    out.reserve(sources.size());
    for (auto& s : sources) {
      // Both flags are worked out before s is moved into the entry, since s.kind must not be read
      // afterwards.
      const bool audio = audio_supported(s.kind, *caps);
      const bool area_only = screen_area_only && s.kind == "window";
      out.push_back(SourceEntry{std::move(s), audio, area_only});
    }
    return out;
  };
  co_return co_await runtime::blocking_flat("列出共享源", std::move(job));
}

runtime::Task<Result<std::optional<ResolvedSource>>> resolve_source(std::optional<RecorderSource> source) {
  if (!source) co_return std::optional<ResolvedSource>();
  if (auto* d = std::get_if<DisplaySource>(&*source)) co_return std::optional<ResolvedSource>(*d);
  if (auto* w = std::get_if<WindowSource>(&*source)) co_return std::optional<ResolvedSource>(*w);
  const auto& exe = std::get<ProcessSource>(*source).executable;
  const auto found = process_source::find_processes_by_name(exe);
  if (!found) co_return fail(fmt::format("目标进程未运行：{}", exe));
  auto listed = co_await media::list_sources();
  // A failed listing is not an error here: it leads to the display fallback, as a process without
  // a usable window does.
  if (listed) {
    for (const auto& e : *listed) {
      if (e.source.kind != "window" || e.source.pid != found->pid) continue;
      const auto id = media::parse_u64_dec_or_hex(e.source.source_id);
      if (!id) continue;
      // Ids above the signed range keep their bits and turn negative.
      co_return std::optional<ResolvedSource>(WindowSource{static_cast<std::int64_t>(*id), e.source.title});
    }
  }
  auto outs = media::capture::desktop_capture::enumerate_outputs();
  if (!outs) co_return fail(fmt::format("枚举显示器失败：{}", outs.error()));
  if (outs->empty()) co_return fail("没有可用的显示器");
  auto it = std::find_if(outs->begin(), outs->end(), [](const auto& o) { return o.primary; });
  const auto& o = it != outs->end() ? *it : outs->front();
  applog::log("info", "recorder", fmt::format("进程 {} 没有可采集窗口，回退到显示器 {}", exe, o.index));
  co_return std::optional<ResolvedSource>(DisplaySource{o.index, o.device_name});
}

}  // namespace varo::media
