#include "media/display_list.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "media/process_source.hpp"
#include "media/recording_settings.hpp"
#include "media/sources.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"

namespace varo::media::sources {

using ordered_json = nlohmann::ordered_json;
using media::capture::CaptureSource;
using media::capture::desktop_capture::DisplayOutput;

namespace {

ordered_json entry(const std::optional<RecorderSource>& source, const std::string& label, ordered_json thumb) {
  ordered_json e = ordered_json::object();
  e["source"] = source_json(source);
  e["label"] = label;
  e["thumb"] = std::move(thumb);
  return e;
}

}  // namespace

Result<ordered_json> source_entries(const std::vector<CaptureSource>& list, const Outputs& outputs,
                                    bool windows_screen_area_only) {
  ordered_json displays = ordered_json::array();
  for (const auto& s : list) {
    if (s.kind != "display") continue;
    auto outs = outputs();
    const DisplayOutput* match = nullptr;
    if (outs)
      for (const auto& o : *outs)
        if (o.device_name == s.title) {
          match = &o;
          break;
        }
    if (!match) {
      applog::log("warn", "recorder", fmt::format("显示器源无法匹配到本机输出（title={}），已跳过", s.title));
      continue;
    }
    std::string label = fmt::format("显示器{}", match->index);
    if (!s.title.empty()) label += " · " + s.title;
    displays.push_back(
        entry(RecorderSource(DisplaySource{match->index, s.title}), label, process_source::thumb_json(s)));
  }
  if (displays.empty()) {
    const auto outs = VARO_TRY(outputs());
    for (const auto& o : outs) {
      const std::string label = fmt::format("{}（显示器{}{}）", o.device_name, o.index, o.primary ? " · 主屏" : "");
      displays.push_back(entry(RecorderSource(DisplaySource{o.index, o.device_name}), label, nullptr));
    }
  }
  for (const auto& s : list) {
    if (s.kind != "window") continue;
    const auto id = media::parse_u64_dec_or_hex(s.source_id);
    if (!id) {
      applog::log("warn", "recorder", fmt::format("窗口源标识无效（{}），已跳过", s.source_id));
      continue;
    }
    const std::string label =
        windows_screen_area_only ? fmt::format("{}（{}）", s.title, media::kScreenAreaOnlyNote) : s.title;
    displays.push_back(entry(RecorderSource(WindowSource{static_cast<std::int64_t>(*id), s.title}), label,
                             process_source::thumb_json(s)));
  }
  return displays;
}

ordered_json DisplayDefaults::to_json() const {
  ordered_json j = ordered_json::object();
  j["width"] = width;
  j["height"] = height;
  j["fps"] = fps;
  return j;
}

DisplayDefaults display_defaults(const Outputs& outputs, const ModeOf& mode_of) {
  auto outs = outputs();
  if (!outs || outs->empty()) return {};
  const DisplayOutput* pick = &outs->front();
  for (const auto& o : *outs)
    if (o.primary) {
      pick = &o;
      break;
    }
  if (auto m = mode_of(pick->device_name); m && m->width && m->height)
    return {m->width, m->height,
            m->refresh_hz >= 1 && m->refresh_hz <= 240 ? static_cast<std::uint32_t>(m->refresh_hz) : 60};
  return {static_cast<std::uint32_t>(std::max(pick->width, 0)), static_cast<std::uint32_t>(std::max(pick->height, 0)),
          60};
}

std::optional<CurrentMode> current_mode(const std::string& device_name) {
  namespace x11 = platform::x11;
  auto conn = x11::Connection::open();
  if (!conn) return std::nullopt;
  auto mons = x11::list_monitors(**conn);
  if (!mons) return std::nullopt;
  for (const auto& m : *mons) {
    if (m.name != device_name) continue;
    for (const auto& p : x11::output_paths(**conn, m.id))
      if (p.active_width && p.active_height) return CurrentMode{p.active_width, p.active_height, p.refresh_hz};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varo::media::sources
