#pragma once
// The types the replay session's parts share: pictures and their queue, the capture's answer, the
// frame writer's counters and origin, the pipe slot and sound hold of the tracks, and what the
// session thread owns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "media/capture/frame_queue.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/encode/encoders.hpp"
#include "media/session_shared.hpp"
#include "platform/audio_pipe.hpp"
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

// The capture's answer once it opened: the size of its pictures, or why it failed.
struct ReadyFrame {
  std::uint32_t width = 0, height = 0;
};
using CaptureReady = std::variant<ReadyFrame, std::string>;

// What the frame writer has done, for the session's look at whether it keeps up.
// The counts run from the writer's origin: a new origin starts them again.
struct WriterCounters {
  std::atomic<std::int64_t> origin_ns{-1};  // steady-clock time of the writer's origin, -1 before it
  std::atomic<std::uint64_t> written{0}, repeated{0};
  std::atomic<std::uint64_t> dropped_before{0};  // the queue's dropped count at the origin
  // Pictures whose writing began, from the writer's start on (those before the origin included).
  std::atomic<std::uint64_t> begun{0};
  // The writer's lag as it last looked: slots of its time line due and not written yet.
  std::atomic<std::uint64_t> lag{0};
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

// The pipe a track writes to: a step down points it at the next writer's own pipe while the track
// is held, so that the writer it replaced still reads its sound to the end. The silence the session
// primes a pipe with and could not write at once is owed to it: the track writes it before its
// next block, so that the sound's time line keeps it.
class PipeSlot {
 public:
  explicit PipeSlot(audio_pipe::AudioPipe pipe, std::uint32_t owed_silence = 0)
      : pipe_(std::move(pipe)), owed_(owed_silence) {}
  audio_pipe::AudioPipe get() const {
    std::lock_guard lk(mu_);
    return pipe_;
  }
  void set(audio_pipe::AudioPipe pipe, std::uint32_t owed_silence = 0) {
    std::lock_guard lk(mu_);
    pipe_ = std::move(pipe);
    owed_ = owed_silence;
  }
  void owe_silence(std::uint32_t blocks) {
    std::lock_guard lk(mu_);
    owed_ += blocks;
  }
  std::uint32_t take_owed_silence() {
    std::lock_guard lk(mu_);
    return std::exchange(owed_, 0);
  }

 private:
  mutable std::mutex mu_;
  audio_pipe::AudioPipe pipe_;
  std::uint32_t owed_ = 0;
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

}  // namespace varo::replay::session
