#pragma once
// One replay session: its buffer folder and audio pipes, the thread "varo-replay-session" that
// starts the capture, the ffmpeg segment writer, the frame writer, the audio tracks and the save
// hotkey, serves save and stop requests, publishes the buffer's state and winds everything down;
// and the worker threads it starts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/frame_queue.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/encode/encoders.hpp"
#include "media/session_shared.hpp"
#include "platform/audio_pipe.hpp"
#include "platform/hotkey.hpp"
#include "replay/audio_warnings.hpp"
#include "replay/settings.hpp"
#include "replay/state.hpp"

namespace varo::replay::session {

using Clock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
// A picture and the instant the capture handed it on: its tick, or later where it missed the tick.
struct Shot {
  Frame picture;
  Clock::time_point taken;
};
using ReplayFrameQueue = media::capture::FrameQueue<Shot>;
using TextSlot = media::session_shared::TextSlot;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The user's own on-disk counterpart of the temporary folder: $XDG_CACHE_HOME (else ~/.cache)
// joined with "com.varotoolkit.desktop"; none when neither is known.
std::optional<std::filesystem::path> temp_folder();
// <temp folder>/varo-replay, made 0700 when missing; refused unless it is a real folder of this
// user (never a link someone planted).
Result<std::filesystem::path> buffer_root();

// min(2 × max(fps, 1), 86) frames, and at most 256 MiB of pictures of that size, never fewer than 2.
std::size_t frame_queue_limit(std::uint32_t fps, std::uint32_t width, std::uint32_t height);
// The settings' seconds within 15..1800.
std::uint32_t ring_seconds(std::uint32_t seconds);

// Capture thread "varo-replay-capture".
struct ReadyFrame {
  std::uint32_t width = 0, height = 0;
};
using CaptureReady = std::variant<ReadyFrame, std::string>;
struct CaptureArgs {
  async::Sender<CaptureReady> ready;
  media::capture::self_capture::OwnCaptureSource source;
  Flag stop;
  std::shared_ptr<TextSlot> error;
  std::shared_ptr<ReplayFrameQueue> queue;
  std::uint32_t width = 2, height = 2, fps = 1;
  // The rate now, when a step down may lower it while the capture runs; none: `fps` throughout.
  std::shared_ptr<std::atomic<std::uint32_t>> rate;
  // The writer's origin (steady-clock nanoseconds, -1 before it): the ticks follow its ticks.
  std::shared_ptr<std::atomic<std::int64_t>> phase;
};
void capture_loop(CaptureArgs args);

// What the frame writer has done, for the session's look at whether it keeps up.
// The counts run from the writer's origin: a new origin starts them again.
struct WriterCounters {
  std::atomic<std::int64_t> origin_ns{-1};  // steady-clock time of the writer's origin, -1 before it
  std::atomic<std::uint64_t> written{0}, repeated{0};
  std::atomic<std::uint64_t> dropped_before{0};  // the queue's dropped count at the origin
  // Pictures whose writing began, from the writer's start on (those before the origin included).
  std::atomic<std::uint64_t> begun{0};
  // A test's stall: the writer takes no picture for this long, once, as a starved one would not.
  std::atomic<std::int64_t> stall_ms{0};
  // A step down's hand-over: the writer ends by itself once this many pictures have begun, where
  // the next writer's time line was set to start.
  std::atomic<std::uint64_t> stop_at{UINT64_MAX};
};

// The time-origin message: the instant pictures and sound share, and how many pictures had begun
// when the sound was padded to them. The writer may have begun more before the message reaches it.
struct Origin {
  Clock::time_point at;
  std::uint64_t begun = 0;
};

// Frame writer "varo-replay-writer": paced on its own origin until the time-origin message. The
// sender of that message has left only the newest picture from before it in the queue.
struct WriterArgs {
  async::Receiver<Origin> origin;
  async::Sender<std::monostate> done;
  Flag stop;
  std::shared_ptr<ReplayFrameQueue> queue;
  std::shared_ptr<TextSlot> error;
  int stdin_fd = -1;  // owned: closed when the writer ends
  std::uint32_t fps = 1;
  std::shared_ptr<WriterCounters> counters = std::make_shared<WriterCounters>();
};
void frame_writer(WriterArgs args);

// The pipe a track writes to: a step down points it at the next writer's own pipe while the track
// is held, so that the writer it replaced still reads its sound to the end.
class PipeSlot {
 public:
  explicit PipeSlot(audio_pipe::AudioPipe pipe) : pipe_(std::move(pipe)) {}
  audio_pipe::AudioPipe get() const {
    std::lock_guard lk(mu_);
    return pipe_;
  }
  void set(audio_pipe::AudioPipe pipe) {
    std::lock_guard lk(mu_);
    pipe_ = std::move(pipe);
  }

 private:
  mutable std::mutex mu_;
  audio_pipe::AudioPipe pipe_;
};

// Keeps the tracks' sound out of the segment writer while a writer is being set up: from the
// hold until the release nothing passes, and after it only the blocks due from the release on.
// A block is judged by when it was due, not by when its track got to it: a track that lags at the
// release makes up the held moment's blocks at once, and written into the next writer's pipe they
// would put its sound behind its pictures for good by that lag.
class SoundHold {
 public:
  void hold() { open_from_.store(kHeld); }
  void release_at(Clock::time_point t) { open_from_.store(t.time_since_epoch().count()); }
  bool lets_through(Clock::time_point due) const { return due.time_since_epoch().count() >= open_from_.load(); }

 private:
  static constexpr std::int64_t kHeld = INT64_MAX;
  std::atomic<std::int64_t> open_from_{kHeld};
};

// Audio track threads "varo-replay-audio-game" / "varo-replay-audio-mic".
struct TrackArgs {
  std::optional<media::capture::HelperStream> run;  // none: silence only
  Flag stop;
  std::shared_ptr<AudioTrackStats> stats;
  std::shared_ptr<PipeSlot> pipe;
  // Held while the segment writer is being replaced: the track keeps its pace and lets the blocks
  // of that moment go unwritten (the pictures of that moment are not written either).
  std::shared_ptr<SoundHold> hold;
};
void audio_track_loop(const char* label, TrackArgs args);
// The periodic line (at most every 30 s; moves `last`) and the closing line.
void log_audio_stats(const AudioTrackStats& stats, Clock::time_point& last, const char* label);
void log_audio_summary(const AudioTrackStats& stats, const char* label);

// Save hotkey "varo-replay-hotkey": registers id 11, reports once, forwards presses.
using HotkeyResult = std::optional<std::string>;  // none: registered
struct HotkeyArgs {
  async::Sender<HotkeyResult> result;
  async::Sender<std::monostate> presses;
  std::shared_ptr<platform::hotkey::Waker> wake;
  Flag stop;
  platform::hotkey::Combo combo;
};
void hotkey_loop(HotkeyArgs args);
// "varo-replay-hotkey-pump": one save request per press, until the presses end or the app quits.
void hotkey_pump(async::Receiver<std::monostate> presses, async::Sender<ReplayCommand> commands);

// What the session thread owns.
struct SessionInputs {
  async::Receiver<ReplayCommand> commands;
  async::Sender<ReplayCommand> pump_sender;
  ReplaySettings settings;  // normalised
  std::filesystem::path ffmpeg;
  std::filesystem::path buffer_dir;
  std::vector<std::string> audio_inputs;
  std::string file_template;
  media::capture::self_capture::OwnCaptureSource target;
  media::encode::EncoderCandidate encoder;
  audio_pipe::AudioPipe game_pipe;
  std::optional<audio_pipe::AudioPipe> mic_pipe;
  bool mic_off = false;
  std::shared_ptr<ReplayShared> shared;
  std::uint64_t generation = 0;
  std::uint64_t pipe_number = 0;  // the number in the pipes' names; a step down's next writer's add its own
};

// Creates the buffer folder and pipes, records the starting state and starts the session thread.
// `settings.source` is a display or a window (resolved by the caller).
Result<ReplaySessionHandle> start(const ReplaySettings& settings, const std::filesystem::path& ffmpeg,
                                  const media::encode::EncoderCandidate& encoder, std::shared_ptr<ReplayShared> shared,
                                  const std::string& file_template);
// Body of "varo-replay-session".
void run(SessionInputs in);
// Removes buffer folders that other (ended) runs of the program left behind.
void clean_stale_buffer_dirs();

#ifdef VARO_TEST_BUILD
namespace testing {
struct Timings {
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(15);
  std::chrono::nanoseconds first_frame_limit = std::chrono::seconds(20);
};
void set_timings(Timings t);
}  // namespace testing
#endif

}  // namespace varo::replay::session
