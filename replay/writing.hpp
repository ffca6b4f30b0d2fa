#pragma once
// One segment writer (its ffmpeg) and the frame writer that feeds it: started, fed and given the
// origin its pictures and sound share.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/io.hpp"
#include "core/result.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/pace.hpp"
#include "replay/session_types.hpp"
#include "replay/sound_tracks.hpp"

namespace varo::replay::session {

// What a segment writer runs with: the rate and preset (a step down changes them) and, for one
// that takes over from another, where it takes up the ring and its time line.
struct WriterSetup {
  media::encode::pace::Settings pace;
  std::uint64_t start_number = 0;
  double ts_offset = 0;
  std::vector<std::string> audio_inputs;  // its own pipes: game, then microphone
  std::string list_name = "list.csv";
};

// The x264 preset among the candidate's own arguments; empty for an encoder without one.
std::string candidate_preset(const media::encode::EncoderCandidate& encoder);

// What the ended segment writer last said, into the log.
void log_encoder_tail(media::encode::ffmpeg_file::EncoderProcess& encoder);

// One segment writer and the frame writer that feeds it; a step down replaces both.
struct Writing {
  media::encode::ffmpeg_file::EncoderProcess encoder;
  std::uint32_t pid = 0;
  WriterSetup setup;
  io::UniqueFd input;  // ffmpeg's picture input, until the frame writer takes it
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TextSlot> error = std::make_shared<TextSlot>();
  async::Receiver<std::monostate> done;
  async::Sender<Origin> origin;
  std::shared_ptr<WriterCounters> counters = std::make_shared<WriterCounters>();
};

// A segment writer, at the start and for a step down's next writer: the ffmpeg process, which
// waits for its first picture before it opens the sound pipes.
Result<Writing> spawn_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup);

// The frame writer that feeds it from the queue.
Status feed(Writing& w, const std::shared_ptr<ReplayFrameQueue>& queue);

// Both at once, for the start.
Result<Writing> start_writing(const SessionInputs& in, const ReadyFrame& size, std::uint32_t n, WriterSetup setup,
                              const std::shared_ptr<ReplayFrameQueue>& queue);

// Sound and pictures from one instant. Pictures queued while ffmpeg was still opening its
// sound inputs predate the sound's time line: written from the origin on, they would put the
// picture behind the sound for good. They go now, not when the writer next looks: it may be held
// in a write until ffmpeg has started its encoder, and by then the queue holds the pictures of that
// wait, which are the origin's own (without them the wait was padded with copies).
//
// The pictures written before it, while ffmpeg still looked at its picture input and opened the
// sound pipes, open the picture's time line: the sound's opens with as much silence (beside the
// 60 ms primed at the connection), or the picture would run that far behind the sound for good.
// The tracks are held until then: what they took before the origin predates it.
void send_origin(Writing& w, ReplayFrameQueue& queue, std::atomic<std::int64_t>& capture_phase,
                 const std::vector<ConnectedPipe>& pipes, SoundHold& hold, std::uint32_t fps);

#ifdef VARO_TEST_BUILD
namespace testing {
// Runs in `send_origin` after the pictures before the origin are counted and before the origin is
// sent: a test holds the sender there, as a busy machine can.
void before_origin_sent(std::function<void()> hook);
}  // namespace testing
#endif

}  // namespace varo::replay::session
