/*
 * Turns what the running session reports into the status that commands hand out. Setters store
 * values into ReplayShared field by field, status() copies them into a plain ReplayStatus, and
 * to_json() renders that copy without touching the shared record again. A failed write to a
 * guarded field is passed to ignore_failure with its reason, and a failed read falls back to an
 * empty value, so a poisoned lock costs one field and not the whole status.
 */
#include "replay/state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/ignore.hpp"

namespace varo::replay {

std::string_view phase_text(ReplayPhase phase) {
  switch (phase) {
    case ReplayPhase::starting: return "starting";
    case ReplayPhase::ready: return "ready";
    case ReplayPhase::exporting: return "exporting";
    case ReplayPhase::error: return "error";
    // Leaves the switch for the final return, which also covers a value outside the enum.
    case ReplayPhase::off: break;
  }
  return "off";
}

bool is_running(ReplayPhase phase) {
  return phase == ReplayPhase::starting || phase == ReplayPhase::ready || phase == ReplayPhase::exporting;
}

void ReplayShared::set_phase(ReplayPhase p) {
  ignore_failure(phase.set(p), "replay", "a poisoned phase is read as idle by the page");
}
void ReplayShared::set_error(std::string text) { media::session_shared::set_output_path(error, std::move(text)); }
void ReplayShared::clear_error() { media::session_shared::set_output_path(error, std::nullopt); }
void ReplayShared::set_hotkey(std::string text, bool ready) {
  ignore_failure(hotkey.set(std::move(text)), "replay", "a poisoned text only hides the hotkey from the page");
  hotkey_ready.store(ready);
}
// With recent at 5 4 3 2 1, saving 3 again gives 3 5 4 2 1; a new path 6 then makes six entries
// and the resize drops 1. The two fields are locked in turn, so a reader in between can see the
// new last_export beside the old list.
void ReplayShared::record_export(const std::string& path) {
  ignore_failure(last_export.set(path), "replay", "a poisoned path only hides the last save from the page");
  ignore_failure(recent.with([&](std::vector<std::string>& list) {
    std::erase(list, path);
    list.insert(list.begin(), path);
    if (list.size() > 5) list.resize(5);
  }),
                 "replay", "a poisoned list only hides the recent saves from the page");
}
// The float travels as its raw 32 bits in an integer atomic; the initial 0 bits read back as 0.0f.
void ReplayShared::set_buffered_seconds(float v) { buffered_seconds_bits.store(std::bit_cast<std::uint32_t>(v)); }
void ReplayShared::set_dropped_ratio(float v) { dropped_ratio_bits.store(std::bit_cast<std::uint32_t>(v)); }
float ReplayShared::buffered_seconds() const { return std::bit_cast<float>(buffered_seconds_bits.load()); }
float ReplayShared::dropped_ratio() const { return std::bit_cast<float>(dropped_ratio_bits.load()); }

nlohmann::ordered_json float_json(float v) {
  // JSON has no NaN or infinity. For finite values the detour through text matters: 12.1f widened
  // directly to double would print as 12.100000381469727, while parsing "12.1" prints 12.1.
  if (!std::isfinite(v)) return nullptr;
  // The shortest text of the float read as a double prints back as that same text.
  return std::strtod(fmt::format("{}", v).c_str(), nullptr);
}

nlohmann::ordered_json ReplayStatus::to_json() const {
  auto opt = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json();
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = phase_text(phase);
  j["bufferedSeconds"] = float_json(buffered_seconds);
  j["bufferBytes"] = buffer_bytes;
  j["droppedFrames"] = dropped_frames;
  j["droppedRatio"] = float_json(dropped_ratio);
  j["lastExport"] = opt(last_export);
  j["error"] = opt(error);
  j["hotkeyReady"] = hotkey_ready;
  j["hotkey"] = hotkey;
  j["recent"] = recent;
  j["outputDir"] = opt(output_dir);
  return j;
}

namespace session {

// Fields are read one after another, so a snapshot can mix moments, such as a phase from before a
// save ended and the path from after it.
ReplayStatus status(const ReplayShared& s) {
  ReplayStatus st;
  st.phase = s.phase.get().value_or(ReplayPhase::off);
  st.buffered_seconds = s.buffered_seconds();
  st.buffer_bytes = s.buffer_bytes.load();
  st.dropped_frames = s.dropped_frames.load();
  st.dropped_ratio = s.dropped_ratio();
  // get() wraps an already optional value: a failed read and a path not yet set both become
  // nullopt here, and null in the JSON.
  st.last_export = s.last_export.get().value_or(std::nullopt);
  st.error = s.error.get();
  st.hotkey_ready = s.hotkey_ready.load();
  st.hotkey = s.hotkey.get().value_or(std::string());
  st.recent = s.recent.get().value_or(std::vector<std::string>());
  st.output_dir = s.output_dir.get().value_or(std::nullopt);
  return st;
}

}  // namespace session
}  // namespace varo::replay
