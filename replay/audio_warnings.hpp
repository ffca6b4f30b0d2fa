#pragma once
// The audio-track warnings of a replay buffer: computed from each track's counters, kept in the
// shared replay record, and added to the message of a saved replay.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varo::replay::session {

// One track's counters, updated by the track's thread and read by the session without a lock.
struct AudioTrackStats {
  std::atomic<std::uint64_t> peak_backlog{0};     // most blocks left waiting just after one was taken
  std::atomic<std::uint64_t> catchup_dropped{0};  // blocks the pacer dropped to catch up
  std::atomic<std::uint64_t> silent_blocks{0};    // silence because no captured audio had arrived
  // Blocks the capture handed over, counted as they arrive: a source that hands out its sound in
  // bursts leaves the pacer short between them (silent_blocks grows) and yet delivered it all.
  std::atomic<std::uint64_t> delivered_blocks{0};
  std::atomic<std::uint64_t> blocks_written{0};  // blocks handed to the pipe
  std::atomic<std::uint64_t> silent_run{0};      // made-up silent blocks in a row
  std::atomic<std::uint64_t> write_failures{0};  // writes that did not give Written
  // The capture found no such device (no microphone plugged in): the track is silence by design,
  // not sound that failed to arrive.
  std::atomic<bool> device_missing{false};
};

// The warning fields of the shared replay record: game sound and microphone.
struct AudioWarnings {
  std::mutex mutex;
  bool broken = false;
  std::optional<std::string> game;
  std::optional<std::string> mic;
};

// What a track says when its device is not there at all.
std::string_view missing_device_text(std::string_view label);
// The warning of one track named `label` ("游戏声音", "麦克风"), or none.
std::optional<std::string> track_warning(const char* label, const AudioTrackStats& stats);
// Recomputes both warnings and stores them together (a broken lock leaves them as they were).
void update_audio_warnings(AudioWarnings& warnings, const AudioTrackStats& game, const AudioTrackStats& mic);
// Copies of both (game, microphone); both none when the lock is broken.
std::pair<std::optional<std::string>, std::optional<std::string>> audio_warnings(AudioWarnings& warnings);

}  // namespace varo::replay::session
