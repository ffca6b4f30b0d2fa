#pragma once
// Per-viewer writers: the video writer sends the pacer's frames on the viewer's video track with
// its own sequence numbers, SSRC and payload type, spaced by the frame's schedule, and turns every
// loss into a wait for the next key frame; the audio writer sends the audio pump's Opus packets at
// most one per 20 ms block.
#include <memory>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"

namespace varo::share::publisher {

runtime::Task<void> viewer_video_writer(async::Receiver<PacedFrame> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> state);

runtime::Task<void> viewer_audio_writer(async::Receiver<rtp::Packet> rx, std::shared_ptr<ShareViewer> viewer,
                                        std::weak_ptr<SharePublisherState> state);

// The first RTP sequence number of a video writer: low 16 bits of ((sub-second nanoseconds ×
// 4,085) mod 2^32 XOR the process id).
std::uint16_t initial_video_seq(std::uint64_t subsecond_ns, std::uint32_t pid);

}  // namespace varo::share::publisher
