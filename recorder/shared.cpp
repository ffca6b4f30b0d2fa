/*
 * Turns the record that a recording's threads fill into the snapshot and the JSON that the
 * commands hand out, and holds the setters for it. Each slot and counter is read on its own, so a
 * snapshot is not one instant: a counter may be newer than the phase beside it. A failure goes
 * through one path, which sets the phase and the error text, drops an output path with no file
 * behind it, logs, and only then takes the snapshot it returns.
 */
#include "recorder/shared.hpp"

#include <algorithm>
#include <limits>

#include "core/applog.hpp"
#include "core/ignore.hpp"

namespace varo::recorder {

namespace fs = std::filesystem;

namespace {

void log(std::string_view level, const std::string& text) { applog::log(level, "recorder", text); }

void write_slot(media::session_shared::TextSlot& slot, std::optional<std::string> text) {
  media::session_shared::set_output_path(slot, std::move(text));
}

// A file that is missing or cannot be measured counts as 0 bytes, so a status taken before the
// output exists still has a size to report.
std::uint64_t file_len(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::string_view phase_text(RecorderPhase phase) {
  switch (phase) {
    case RecorderPhase::idle: return "idle";
    case RecorderPhase::recording: return "recording";
    case RecorderPhase::paused: return "paused";
    case RecorderPhase::finalizing: return "finalizing";
    case RecorderPhase::failed: return "failed";
  }
  return "idle";
}

nlohmann::ordered_json RecorderStatus::serialize() const {
  auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
  // ordered_json keeps the order of insertion, so moving an assignment below moves the key in the
  // text.
  nlohmann::ordered_json j;
  j["phase"] = phase_text(phase);
  j["outputPath"] = text(output_path);
  j["encoder"] = text(encoder);
  j["error"] = text(error);
  j["framesPushed"] = frames_pushed;
  j["framesDropped"] = frames_dropped;
  j["audioDropped"] = audio_dropped;
  j["elapsedSecs"] = elapsed_secs;
  j["fileBytes"] = file_bytes;
  j["gameAudioLive"] = game_audio_live;
  j["micAudioLive"] = mic_audio_live;
  j["micAudioEnabled"] = mic_audio_enabled;
  j["hotkeyReady"] = hotkey_ready;
  j["hotkeyWarning"] = text(hotkey_warning);
  return j;
}

std::string RecorderStatus::to_json_text() const { return serialize().dump(); }

namespace session {

SharedRef new_shared() { return std::make_shared<RecorderShared>(); }

void set_phase(RecorderShared& s, RecorderPhase phase) {
  ignore_failure(s.phase.set(phase), "recorder", "a poisoned phase is read as idle by the page");
}
void set_error(RecorderShared& s, std::string text) { write_slot(s.error, std::move(text)); }
void set_hotkey_warning(RecorderShared& s, std::optional<std::string> text) {
  // Both flags follow from whether a text is present, so even an empty text means failed. Passing
  // none is also what clears an earlier failure, since status reads hotkey_failed.
  s.hotkey_ready.store(!text.has_value());
  s.hotkey_failed.store(text.has_value());
  write_slot(s.hotkey_warning, std::move(text));
}
void set_part_files(RecorderShared& s, std::vector<fs::path> files) {
  ignore_failure(s.part_files.set(std::move(files)), "recorder",
                 "a poisoned list only hides the part files from the page");
}

void forget_missing_output(RecorderShared& s) {
  // Check and reset share one lock, so a path stored under it in between cannot be erased by
  // mistake.
  std::lock_guard lk(s.output_path.mutex);
  if (s.output_path.broken || !s.output_path.value) return;
  std::error_code ec;
  (void)fs::status(*s.output_path.value, ec);
  // The path stays only if the lookup succeeds and finds the file; a lookup that fails for another
  // reason drops it too.
  if (ec || !fs::exists(*s.output_path.value, ec)) s.output_path.value.reset();
}

RecorderStatus status(const RecorderShared& s) {
  RecorderStatus st;
  st.phase = s.phase.get().value_or(RecorderPhase::idle);
  st.output_path = s.output_path.get();
  const std::uint64_t output_bytes = st.output_path ? file_len(*st.output_path) : 0;
  const std::uint64_t parts = s.part_files
                                  .with([](const std::vector<fs::path>& files) {
                                    std::uint64_t sum = 0;
                                    for (const auto& f : files) {
                                      const auto n = file_len(f);
                                      // Saturates instead of wrapping: max - n cannot underflow,
                                      // so the test itself is exact and a total past 64 bits stays
                                      // at the maximum.
                                      sum = sum > std::numeric_limits<std::uint64_t>::max() - n
                                                ? std::numeric_limits<std::uint64_t>::max()
                                                : sum + n;
                                    }
                                    return sum;
                                  })
                                  .value_or(0);
  st.encoder = s.encoder.get();
  st.error = s.error.get();
  st.frames_pushed = s.frames_pushed.load();
  st.frames_dropped = s.frames_dropped.load();
  st.audio_dropped = s.audio_dropped.load();
  st.elapsed_secs = static_cast<double>(s.elapsed_nanos.load()) / 1e9;
  // Live means that the block counter has left zero, not that sound is arriving at this moment.
  st.game_audio_live = s.game_audio_blocks.load() > 0;
  st.mic_audio_live = s.mic_audio_blocks.load() > 0;
  st.mic_audio_enabled = s.mic_enabled.load();
  st.hotkey_ready = !s.hotkey_failed.load();
  st.hotkey_warning = s.hotkey_warning.get();
  const bool live = st.phase == RecorderPhase::recording || st.phase == RecorderPhase::paused ||
                    st.phase == RecorderPhase::finalizing;
  // While a recording is live its data may be in the part files, the output or both. The larger is
  // shown, because a sum would count twice what is in both: parts of 30 MB beside an output of 2
  // MB give 30 MB. When idle or failed, part files no longer count.
  st.file_bytes = live ? std::max(parts, output_bytes) : output_bytes;
  return st;
}

RecorderStatus fail(RecorderShared& s, const std::string& text) {
  set_phase(s, RecorderPhase::failed);
  set_error(s, text);
  forget_missing_output(s);
  log("warn", text);
  return status(s);
}

}  // namespace session
}  // namespace varo::recorder
