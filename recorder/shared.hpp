#pragma once
// What one recording's threads share with the recorder commands: its phase, texts and counters in
// one record, that record's snapshot and JSON form, and the settings the session reads. Its own
// header, below the session, so that the threads the session starts can reach it without
// including the session back.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/session_shared.hpp"
#include "platform/hotkey.hpp"

namespace varo::recorder {

enum class RecorderPhase : std::uint8_t { idle = 0, recording = 1, paused = 2, finalizing = 3, failed = 4 };
std::string_view phase_text(RecorderPhase phase);

struct RecorderShared {
  Guarded<RecorderPhase> phase{RecorderPhase::idle};
  media::session_shared::TextSlot output_path;
  Guarded<std::vector<std::filesystem::path>> part_files;
  media::session_shared::TextSlot encoder;
  media::session_shared::TextSlot error;
  media::session_shared::TextSlot hotkey_warning;
  std::atomic<std::uint64_t> frames_pushed{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  // Of the pictures pushed, copies of the one before because no new picture had come in time.
  std::atomic<std::uint64_t> frames_repeated{0};
  // Pictures the hardware path's writer took for its encoder: its pace is judged by them, since
  // the coded units come out later by the encoder's own delay.
  std::atomic<std::uint64_t> frames_fed{0};
  // The capture's rate after a step down; 0: the recording's own.
  std::atomic<std::uint32_t> capture_fps{0};
  std::atomic<std::uint64_t> audio_dropped{0};
  std::atomic<std::uint64_t> game_audio_blocks{0};
  std::atomic<std::uint64_t> mic_audio_blocks{0};
  std::atomic<std::uint64_t> elapsed_nanos{0};
  std::atomic<bool> mic_enabled{false};
  std::atomic<bool> hotkey_ready{false};  // both keys registered
  // A registration that failed (or could not be tried). The status reports the keys as ready
  // until then: while a start is still registering them nothing has gone wrong yet.
  std::atomic<bool> hotkey_failed{false};
};
using SharedRef = std::shared_ptr<RecorderShared>;

struct RecorderStatus {
  RecorderPhase phase = RecorderPhase::idle;
  std::optional<std::string> output_path;
  std::optional<std::string> encoder;
  std::optional<std::string> error;
  std::uint64_t frames_pushed = 0, frames_dropped = 0, audio_dropped = 0;
  double elapsed_secs = 0;
  std::uint64_t file_bytes = 0;
  bool game_audio_live = false, mic_audio_live = false, mic_audio_enabled = false;
  bool hotkey_ready = false;
  std::optional<std::string> hotkey_warning;

  // The fourteen keys in their fixed order, absent texts as null.
  nlohmann::ordered_json serialize() const;
  // The same as compact text.
  std::string to_json_text() const;
};

// The settings the session reads.
struct SessionSettings {
  std::string hotkey_stop = "Ctrl+Alt+S";
  std::string hotkey_pause = "Ctrl+Alt+G";
  std::optional<std::string> microphone_device;
  std::uint32_t bitrate_mbps = 8;
  std::string rate_control = "cbr";
  std::string container = "split";
};

using CaptureTarget = media::capture::self_capture::OwnCaptureSource;

// A hotkey text → its registration; none when it cannot be parsed.
using HotkeyParser = std::function<std::optional<platform::hotkey::Combo>(const std::string&)>;

namespace session {

SharedRef new_shared();
void set_phase(RecorderShared& s, RecorderPhase phase);
void set_error(RecorderShared& s, std::string text);
void set_hotkey_warning(RecorderShared& s, std::optional<std::string> text);
void set_part_files(RecorderShared& s, std::vector<std::filesystem::path> files);
void forget_missing_output(RecorderShared& s);
RecorderStatus status(const RecorderShared& s);
RecorderStatus fail(RecorderShared& s, const std::string& text);

}  // namespace session
}  // namespace varo::recorder
