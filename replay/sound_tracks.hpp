#pragma once
// The session's sound: the helper's game sound and microphone, their pipes to the segment writer
// (game first: ffmpeg opens its inputs in order) and a track thread for each connected pipe.
#include <memory>
#include <vector>

#include "platform/audio_pipe.hpp"
#include "replay/session.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

struct ConnectedPipe {
  audio_pipe::AudioPipe pipe;  // the current writer's
  const char* label;
  audio_pipe::Track track;
  std::shared_ptr<PipeSlot> slot;  // where its track writes
};

// One pipe, also one of a segment writer that takes over: connected within 10 s and primed with
// 60 ms of silence, or closed with a warning.
bool connect_pipe(const audio_pipe::AudioPipe& pipe, const char* label, const TextSlot& capture_error);

// The sources, their pipes and tracks. A source or pipe that fails leaves its track out with a
// warning; `connected` gets the pipes that connected.
std::vector<Worker> start_sound(SessionInputs& in, const TextSlot& capture_error, const Flag& audio_stop,
                                const std::shared_ptr<SoundHold>& hold, std::shared_ptr<AudioTrackStats> game_stats,
                                std::shared_ptr<AudioTrackStats> mic_stats, std::vector<ConnectedPipe>& connected);

}  // namespace varo::replay::session
