#pragma once
// The feeders of a recording's audio tracks: each takes the PCM records of one capture-helper run
// and writes them to the track's pipe paced by the wall clock, one 20 ms block every 20 ms, with
// silence when nothing has arrived and excess blocks dropped, so that every audio input of ffmpeg
// keeps step with real time whether the helper stalls, bursts or dies. A reader that stalls only
// delays the paced blocks (up to 30 s of them), it does not shorten the track. The pacing is shared with
// the replay buffer's feeders.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/capture/capture_client.hpp"
#include "platform/audio_pipe.hpp"

namespace varo::media::audio_tracks {

using Clock = std::chrono::steady_clock;
using Block = std::vector<std::uint8_t>;

inline constexpr std::size_t kBlockBytes = 3840;  // 20 ms of 48 kHz 16-bit stereo
inline constexpr auto kBlockPeriod = std::chrono::milliseconds(20);

// Private to one feeder thread.
struct PacedAudioQueue {
  std::deque<Block> blocks;
  std::uint64_t pace_dropped = 0;  // blocks discarded by next_block
  std::optional<Clock::time_point> next_due;
  bool starved = false;  // the last block handed out was silence
};

// Queues one arrived block; with 200 or more waiting, the oldest go until 199 remain.
void queue_block(PacedAudioQueue& queue, Block block);
// The block due at `now`, or none. Falling behind by up to 30 seconds (as long as the picture's
// timeline keeps its slots) is made up one block per call; a longer lag restarts the pacing from
// now. With six or more waiting, the oldest go until two remain.
std::optional<Block> next_block(PacedAudioQueue& queue, Clock::time_point now);
std::optional<Block> next_block(PacedAudioQueue& queue);

// Paced blocks the pipe has not taken yet, oldest first, for one feeder thread. A reader that
// stalls (an audio process starved by a loaded machine) only delays them: dropped, the sound after
// them would come early against the picture, and the track would end short. Only what outgrows 30
// seconds, or what the pipe refuses outright, is lost and counted. The recording's and the replay
// buffer's feeders both hold their blocks here.
class Backlog {
 public:
  struct Counts {
    std::atomic<std::uint64_t>* lost = nullptr;     // blocks lost; may be null
    std::atomic<std::uint64_t>* written = nullptr;  // blocks the pipe took; may be null
  };
  // `target` and `label` name the log lines ("recorder", "游戏声音").
  Backlog(const char* target, const char* label, Counts counts) : target_(target), label_(label), counts_(counts) {}

  void add(Block block);
  // Writes what `pipe` takes now. False once it stopped taking blocks within its wait.
  bool write_some(const audio_pipe::AudioPipe& pipe);
  // At the end of the pipe's reader: what is held goes while it takes it (a second without
  // progress, four in all), then the rest is told as lost.
  void drain(const audio_pipe::AudioPipe& pipe);
  std::size_t size() const { return blocks_.size(); }

 private:
  void lost(std::uint64_t number, const std::string& reason);

  const char* target_;
  const char* label_;
  Counts counts_;
  std::deque<std::pair<std::uint64_t, Block>> blocks_;  // with the block's number in the track
  std::uint64_t numbered_ = 0;
  bool delayed_ = false;
  std::uint64_t failures_ = 0, first_failed_ = 0;
  std::string first_reason_;
};

enum class TrackKind { Game, Mic };

struct AudioFeeder {
  std::optional<media::capture::HelperStream> run;  // absent: the track is silence
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> pause;
  std::shared_ptr<std::atomic<std::uint64_t>> non_silent;     // this track's blocks with sound
  std::shared_ptr<std::atomic<std::uint64_t>> audio_dropped;  // blocks lost, both tracks
  audio_pipe::AudioPipe pipe;                                 // connected
  TrackKind kind = TrackKind::Game;
  std::shared_ptr<std::atomic<std::uint64_t>> paced;    // optional: blocks the pacing handed out
  std::shared_ptr<std::atomic<std::uint64_t>> written;  // optional: blocks the pipe took
  // The track's sound up to `paced_from`, written first; the pacing goes on from there (from the
  // feeder's start when unset).
  std::deque<Block> owed;
  std::optional<Clock::time_point> paced_from;
};

// Thread bodies ("varo-rec-audio-game", "varo-rec-audio-mic"); return when the stop flag is set,
// after releasing the helper run and writing out (within four seconds) the blocks the pipe had not
// taken yet. The pipe is closed by its owner, after the thread has returned.
void game_audio_loop(AudioFeeder feeder);
void mic_audio_loop(AudioFeeder feeder);

}  // namespace varo::media::audio_tracks
