#pragma once
// Sound to the viewers: the hand-over of one 20 ms output block (Opus RTP packets into each
// viewer's audio writer, and one `ViewerAudioFrame` per viewer into its bounded data-channel
// queue), the data-channel registration and each channel's sender task.
//
// Each viewer gets a block on its data channel through exactly one road, its queue, and no send is
// awaited in the hand-over, so one stalled channel delays nobody else.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher_state.hpp"

namespace varo::share {

inline constexpr std::size_t kPcmFrameBytes = 3'840;
inline constexpr std::uint8_t kOpusFrameMarker = 0x02;
inline constexpr const char* kNoDcAudioEnv = "VARO_SHARE_NO_DC_AUDIO";

// The Opus form of a `ViewerAudioFrame`: marker, big-endian sequence number, packet.
std::vector<std::uint8_t> opus_frame(std::uint16_t sequence, std::span<const std::uint8_t> packet);

// RTP timestamp of a block at `t` (100 ns units) for a stream that began at `first`.
std::uint32_t rtp_audio_timestamp(std::uint32_t offset, std::uint64_t first, std::uint64_t t);

// The viewer's next Opus RTP packet for the block at `t`, advancing its state; none when `t` is
// not after the last block sent to it.
std::optional<std::vector<std::uint8_t>> next_rtp_audio_packet(AudioNumbering& state, std::uint8_t payload_type,
                                                               std::uint32_t ssrc, std::uint64_t t,
                                                               std::span<const std::uint8_t> opus);

// Hands one output block to every viewer; never waits. `opus` is the block's packet when it
// was encoded.
void deliver_audio_block(SharePublisherState& state, std::span<const std::uint8_t> pcm,
                         const std::vector<std::uint8_t>* opus, std::uint64_t timestamp);

}  // namespace varo::share

namespace varo::share::publisher {

// A viewer's data channel arrived: it replaces an earlier one of the viewer, gets a fresh bounded
// queue and a sender task.
void on_viewer_data_channel(const std::shared_ptr<SharePublisherState>& state, std::uint64_t viewer_id,
                            std::shared_ptr<ViewerDataChannel> channel);

// The sender task of one channel: sends its queue's frames in order until the queue closes or the
// session is gone.
runtime::Task<void> viewer_audio_sender(std::shared_ptr<ViewerDataChannel> channel, std::uint64_t viewer_id,
                                        async::Receiver<Bytes> frames, std::weak_ptr<SharePublisherState> state);

}  // namespace varo::share::publisher
