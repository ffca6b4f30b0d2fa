#pragma once
// One recording: the commands' handle on it, the finalize thread that announces its end, and the
// session thread that starts the capture, the encoder processes, the writer, the audio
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
#include "recorder/shared.hpp"

namespace varo::recorder {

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
