#pragma once
// The viewers' writers: the video sender sends the pacer's frames on each viewer's video track with
// the viewer's own sequence numbers, SSRC and payload type, spaced by the frame's schedule, and
// turns every loss into a wait for the next key frame; the audio writer sends the audio pump's Opus packets at
// most one per 20 ms block.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher_state.hpp"

namespace varo::share::publisher {

// The session's one video sender: it sends every viewer's frames, burst by burst on each frame's
// schedule, from a single task. A task per viewer, each woken for every frame, spent more on its
// wakes and hand-overs between the runtime's threads than on the packets; here one wake serves
// every viewer whose burst is due, and each viewer's burst still leaves in one hand-over to its
// track. Each viewer keeps its own numbering and its own rules (what it skips, its wait for a key
// frame after a loss).
class VideoFanOut {
 public:
  VideoFanOut();
  ~VideoFanOut();
  VideoFanOut(const VideoFanOut&) = delete;
  VideoFanOut& operator=(const VideoFanOut&) = delete;
  // The viewer's frames arrive on `rx`; it is served until it closes or its channel does.
  void add(async::Receiver<PacedFrame> rx, std::shared_ptr<ShareViewer> viewer);

  struct Member;

 private:
  friend runtime::Task<void> run_video_fan_out(std::shared_ptr<VideoFanOut>, std::weak_ptr<SharePublisherState>, bool);
  std::mutex mu_;
  std::vector<std::unique_ptr<Member>> joining_;
  std::shared_ptr<async::Notify> wake_;
};

// Where the session's video is paced and sent: one thread of its own, shared by the pacer and the
// fan-out. On the runtime's pool every frame went pump → pacer → sender, each hand-over a wake of
// another pool thread, and each burst's timer completed on whichever thread was free; here the
// pacer's hand-out and the sender's timers stay on one thread, so a frame costs the one wake that
// brings it from the pump and each burst one timer of this thread. Started on first use; it lives
// as long as the process, idle between shares.
boost::asio::any_io_executor video_send_executor();

// Runs the sender until the session stops or is gone; with `until_empty`, also once it serves no
// viewer.
runtime::Task<void> run_video_fan_out(std::shared_ptr<VideoFanOut> fan, std::weak_ptr<SharePublisherState> state,
                                      bool until_empty);

// One viewer served alone, until it or its channel closes.
runtime::Task<void> viewer_video_writer(async::Receiver<PacedFrame> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> state);

runtime::Task<void> viewer_audio_writer(async::Receiver<rtp::Packet> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> state);

// A video writer sends in bursts: woken at the send time of its next packet, it sends with it every
// following packet whose send time lies at most this far ahead, so a timer wake and a pass through
// the send path serve several packets. The pacing rate stays: each packet still moves the next send
// time on by its own gap.
inline constexpr std::chrono::milliseconds kBurstWindow{5};
// The most a writer that fell behind may send early to catch up.
inline constexpr std::chrono::milliseconds kCatchUpCredit{2};

struct Burst {
  std::size_t packets = 0;                             // from `first` on
  std::chrono::steady_clock::time_point next_send_at;  // the writer's next send time after them
};
// The burst a writer woken at `now` sends, from packet `first` of a frame of `packets` packets with
// that schedule (n + 1 offsets for n packets); `halve_gaps` while 7 or more frames wait behind it.
// No packets when `first` is past the last.
Burst plan_burst(std::span<const std::chrono::nanoseconds> schedule, std::size_t packets, std::size_t first,
                 std::optional<std::chrono::steady_clock::time_point> next_send_at,
                 std::chrono::steady_clock::time_point now, bool halve_gaps);

// The first RTP sequence number of a video writer: low 16 bits of ((sub-second nanoseconds ×
// 4,085) mod 2^32 XOR the process id).
std::uint16_t initial_video_seq(std::uint64_t subsecond_ns, std::uint32_t pid);

}  // namespace varo::share::publisher
