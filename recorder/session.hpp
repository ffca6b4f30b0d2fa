#pragma once
// One recording: the state its threads share with the recorder commands (phase, texts, counters),
// its snapshot and JSON form, the commands' handle on it, the finalize thread that announces its
// end, and the session thread that starts the capture, the encoder processes, the writer, the audio
// feeders and the hotkeys, steers them until stop and winds them down against time limits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/threads.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/encode/encoders.hpp"
#include "media/session_shared.hpp"
#include "platform/audio_pipe.hpp"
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

// One byte on the session's command channel.
enum class SessionCommand : std::uint8_t { stop = 0, pause = 1, resume = 2 };

// The recorder commands' handle on a running session. Releasing it sends stop.
class SessionHandle {
 public:
  SessionHandle() = default;
  SessionHandle(async::Sender<SessionCommand> commands, async::Receiver<RecorderStatus> final_status, SharedRef shared,
                std::uint64_t seq)
      : commands_(std::move(commands)), final_status_(std::move(final_status)), shared_(std::move(shared)), seq_(seq) {}
  SessionHandle(SessionHandle&&) noexcept = default;
  SessionHandle& operator=(SessionHandle&& o) noexcept;
  ~SessionHandle();

  bool send(SessionCommand c) const { return commands_.send(c); }
  async::Receiver<RecorderStatus>& final_status() { return final_status_; }
  const SharedRef& shared() const { return shared_; }
  std::uint64_t seq() const { return seq_; }

 private:
  void release();
  async::Sender<SessionCommand> commands_;
  async::Receiver<RecorderStatus> final_status_;
  SharedRef shared_;
  std::uint64_t seq_ = 0;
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

// What recorder_start hands to the session thread.
struct SessionStart {
  async::Receiver<SessionCommand> commands;
  async::Sender<RecorderStatus> final_status;
  SessionSettings settings;
  std::filesystem::path ffmpeg_path;
  std::filesystem::path video_fragment;
  std::filesystem::path audio_fragment;
  std::filesystem::path output_path;
  std::string game_pipe_path;
  CaptureTarget capture_target;
  std::optional<std::string> mic_pipe_path;
  media::encode::EncoderCandidate encoder;
  media::encode::VideoCodec codec = media::encode::VideoCodec::H264;
  audio_pipe::AudioPipe game_pipe;
  SharedRef shared;
  std::optional<audio_pipe::AudioPipe> mic_pipe;
  std::uint32_t width = 0, height = 0, fps = 0;
  HotkeyParser parse_hotkey;
};

namespace session {

SharedRef new_shared();
void set_phase(RecorderShared& s, RecorderPhase phase);
void set_error(RecorderShared& s, std::string text);
void set_hotkey_warning(RecorderShared& s, std::optional<std::string> text);
void set_part_files(RecorderShared& s, std::vector<std::filesystem::path> files);
void forget_missing_output(RecorderShared& s);
RecorderStatus status(const RecorderShared& s);
RecorderStatus fail(RecorderShared& s, const std::string& text);

// The frame-queue limit for a picture size and rate: at most 256 MiB and one second of frames,
// never fewer than two.
std::size_t frame_queue_limit(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// Bits per second of a setting in megabits, clamped to 5..100.
std::uint32_t clamp_bitrate(std::uint32_t mbps);

// Thread "varo-rec-session": runs the session and delivers its final status.
void start(SessionStart job);
RecorderStatus run(SessionStart job);

// Waits (bounded) for a done signal; false on time-out or a closed channel.
bool join_with_timeout(async::Receiver<std::monostate>& done, std::chrono::nanoseconds limit);

// What the finalize thread is handed.
struct FinalizeArgs {
  SessionHandle handle;
  std::shared_ptr<std::atomic<std::uint64_t>> finalizing;
};
// Thread "varo-rec-finalize": stop, wait for the final status (bounded), announce
// "recorder:finalized".
void finalize(FinalizeArgs args);

#ifdef VARO_TEST_BUILD
namespace testing {
// Shortens the finalize thread's wait for the final status.
void set_finalize_limit(std::chrono::nanoseconds limit);
}  // namespace testing
#endif

}  // namespace session
}  // namespace varo::recorder
