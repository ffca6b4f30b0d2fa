#pragma once
// The session's sound: the helper's game sound and microphone, their pipes to the segment writer
// (game first: ffmpeg opens its inputs in order) and a track thread for each connected pipe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/capture/capture_client.hpp"
#include "platform/audio_pipe.hpp"
#include "replay/audio_warnings.hpp"
#include "replay/session_common.hpp"
#include "replay/session_types.hpp"

namespace varo::replay::session {

struct ConnectedPipe {
  audio_pipe::AudioPipe pipe;  // the current writer's
  const char* label;
  audio_pipe::Track track;
  std::shared_ptr<PipeSlot> slot;  // where its track writes
};

// One pipe, also one of a segment writer that takes over: connected within 10 s and primed with
// 60 ms of silence, or closed with a warning (none). Connected: the prime's blocks the pipe did not
// take at once, which its slot owes it.
std::optional<std::uint32_t> connect_pipe(const audio_pipe::AudioPipe& pipe, const char* label,
                                          const TextSlot& capture_error);
// Writes `blocks` blocks of silence while the pipe takes them; the number it did not take.
std::uint32_t write_silence(const audio_pipe::AudioPipe& pipe, std::uint32_t blocks);

// The sources, their pipes and tracks. A source or pipe that fails leaves its track out with a
// warning; `connected` gets the pipes that connected.
std::vector<Worker> start_sound(SessionInputs& in, const TextSlot& capture_error, const Flag& audio_stop,
                                const std::shared_ptr<SoundHold>& hold, std::shared_ptr<AudioTrackStats> game_stats,
                                std::shared_ptr<AudioTrackStats> mic_stats, std::vector<ConnectedPipe>& connected);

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

}  // namespace varo::replay::session
