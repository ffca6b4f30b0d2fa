#pragma once
// The publisher shared state of one share session: the viewer table, the per-viewer writer
// queues, the video pacer's queue and counters, and what the viewers' peer connections are built
// from. The session creates it at start and drops it after the stop; the connection handlers,
// signalling, the viewer upkeep, the pacer and the writers reach it. Its own header, below the
// publisher's functions, so that the writers and the peer connections the publisher starts reach
// it without including the publisher back; its constructor is the publisher's (publisher.cpp),
// which starts the video fan-out with it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/webrtc/webrtc.hpp"
#include "share/publishing/rtp.hpp"
#include "share/publishing/video_profile.hpp"

namespace varo::share::publisher {
class VideoFanOut;
}  // namespace varo::share::publisher

namespace varo::share {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A viewer's connection came up (no reason) or was lost ("连接失败", "连接已关闭").
struct ViewerPeerEvent {
  std::optional<std::string> reason;
  std::uint64_t viewer_id = 0;
};

// The handle on one viewer's peer connection.
class ViewerPeer {
 public:
  virtual ~ViewerPeer() = default;
  virtual runtime::Task<void> close() = 0;
};

// One local track of a viewer's connection: takes complete RTP packets.
class RtpTrack {
 public:
  virtual ~RtpTrack() = default;
  virtual Status write(std::span<const std::uint8_t> packet) = 0;
  // How many of a burst's packets were written, in order, and why the rest were not.
  struct BurstWritten {
    std::size_t packets = 0;
    Status status;
  };
  // Several packets in order, as one hand-over where the stack takes them so; one at a time here.
  virtual BurstWritten write_burst(std::span<const rtp::Packet> packets) {
    BurstWritten out;
    for (const auto& p : packets) {
      out.status = write(p);
      if (!out.status) break;
      ++out.packets;
    }
    return out;
  }
};

// Where a viewer's Opus RTP stream stands; only the audio pump's hand-over touches it.
struct AudioNumbering {
  std::optional<std::uint64_t> first_at_100ns;
  std::optional<std::uint64_t> last_at_100ns;
  std::uint32_t timestamp_start = 0;
  std::uint16_t next_seq = 0;
};

struct ShareViewer {
  std::shared_ptr<Guarded<AudioNumbering>> audio_numbering = std::make_shared<Guarded<AudioNumbering>>();
  std::shared_ptr<ViewerPeer> peer;
  std::uint64_t id = 0;
  std::shared_ptr<RtpTrack> video_track;
  std::shared_ptr<RtpTrack> audio_track;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<std::chrono::steady_clock::time_point>>> disconnected_since =
      std::make_shared<Guarded<std::optional<std::chrono::steady_clock::time_point>>>();
  std::shared_ptr<std::atomic<bool>> hidden = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t video_ssrc = 0;
  std::uint32_t audio_ssrc = 0;
  std::uint8_t video_payload_type = 0;
  std::uint8_t audio_payload_type = 0;
  bool opus = false;  // the page asked for Opus blocks on its data channel
  // When its offer came in: a viewer whose connection has not come up within the session's bound
  // from here never will (a phone locked, Wi-Fi gone while joining), and leaves.
  std::chrono::steady_clock::time_point offered_at = std::chrono::steady_clock::now();
  // Set when the signalling socket that brought it has ended: a viewer not connected by then has
  // nobody left to finish joining.
  std::shared_ptr<std::atomic<bool>> signalling_closed = std::make_shared<std::atomic<bool>>(false);
};

// The "media" data channel a viewer page opened. The host only sends on it.
class ViewerDataChannel {
 public:
  virtual ~ViewerDataChannel() = default;
  // Sends one binary message; completes when the stack has taken it, or with its error.
  virtual runtime::Task<Status> send(Bytes message) = 0;
  virtual void close() = 0;
};

// One frame waiting for the pacer.
// Where a frame was on its way, for the latency stages of one frame: captured (the helper's
// monotonic stamp, the same clock as steady_clock), read off the helper's pipe, and handed to the
// pacer by the pump. Unknown stages stay empty.
struct FrameTimes {
  std::optional<std::chrono::steady_clock::time_point> captured;
  std::optional<std::chrono::steady_clock::time_point> read;
  std::chrono::steady_clock::time_point pushed{};
};

struct QueuedFrame {
  Bytes payload;
  std::uint64_t seq = 0;
  std::uint32_t rtp_timestamp = 0;
  bool key_frame = false;
  FrameTimes times;
};

struct PacerQueue {
  std::deque<QueuedFrame> frames;
  std::size_t max_frames = 15;
  std::uint64_t dropped = 0;
  bool awaiting_key_frame = false;
};

// What the pacer hands one viewer's video writer: its own copy of the frame's packets and when
// each may leave, as offsets from the first (n + 1 entries for n packets; the last one is when the
// frame has gone at the pacing rate).
struct PacedFrame {
  // One copy for every viewer of the frame: each writer stamps its own headers on packets of its
  // own, which it keeps from frame to frame.
  std::shared_ptr<const std::vector<rtp::Packet>> packets;
  std::shared_ptr<const std::vector<std::chrono::nanoseconds>> schedule;
  std::uint64_t seq = 0;
  std::uint32_t rtp_timestamp = 0;
  bool key_frame = false;
  FrameTimes times;
  std::chrono::steady_clock::time_point paced{};  // handed to the writers
};

inline constexpr std::size_t kVideoWriterCapacity = 90;
// 80 ms of Opus RTP packets: a stalled viewer loses sound instead of building delay.
inline constexpr std::size_t kAudioWriterCapacity = 4;
// About a second of data-channel blocks per viewer; beyond it the oldest block makes room.
inline constexpr std::size_t kDataChannelAudioCapacity = 50;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PublisherCounters {
  std::atomic<std::uint64_t> framesSent{0}, bytesSent{0}, sendFailures{0};
  std::atomic<std::uint64_t> audioChunksSent{0}, audioDcSent{0}, audioDcFailures{0}, audioSendFailures{0};
  std::atomic<std::uint64_t> audioWriterFull{0}, audioWriterClosed{0}, audioPacketsWritten{0};
  std::atomic<std::uint64_t> audioWriteFailures{0}, audioWriteSkipped{0};
  std::atomic<std::uint64_t> pacerEnqueued{0}, pacerNoViewerDropped{0}, pacerWriterDropped{0};
  std::atomic<std::uint64_t> videoFramesSkipped{0}, videoPacketsSent{0}, packetizeDropped{0};
  // Data-channel blocks dropped from a full viewer queue (oldest first).
  std::atomic<std::uint64_t> audioDcDropped{0};
  // Timing of the audio writers: intervals between successful writes and the longest write.
  std::atomic<std::uint64_t> audioIntervalSumUs{0}, audioIntervalCount{0}, audioIntervalMaxUs{0};
  std::atomic<std::uint64_t> audioIntervalsOver30ms{0}, audioWriteMaxUs{0};
};

// The viewer limit of a session: never more viewers at once than the server admits connections.
inline constexpr std::size_t kMaxViewers = 32;
// How long a viewer may take from its offer to a connection that came up.
inline constexpr std::chrono::milliseconds kViewerConnectBound{30'000};
// How often the upkeep looks at the viewer table.
inline constexpr std::chrono::milliseconds kViewerUpkeepPeriod{5'000};

// Offers turned away for one reason, told to the host in words: what the friend's browser lacks or
// what was wrong, and what the host can do about it.
struct ViewerRefusal {
  std::string text;
  std::uint64_t count = 0;
};
inline constexpr std::size_t kMaxRefusalKinds = 8;

struct SharePublisherState {
  struct Init {
    bool h264 = false;
    publishing::VideoLayerProfile profile;
    std::vector<std::string> ice_urls;
    std::optional<std::string> media_bind_address;
    std::string lan_address;
    std::shared_ptr<std::atomic<bool>> keyframe_request;
    async::Sender<ViewerPeerEvent> viewer_events;
    std::uint32_t rtp_clock_start = 0;
    std::chrono::milliseconds connect_bound = kViewerConnectBound;
    std::chrono::milliseconds upkeep_period = kViewerUpkeepPeriod;
  };
  explicit SharePublisherState(Init init);

  std::atomic<std::uint64_t> next_viewer_id{1};
  std::atomic<bool> h264{false};  // session codec: H.264, else VP8
  Guarded<publishing::VideoLayerProfile> video_profile;
  const std::vector<IceServer> ice_servers;
  const std::optional<std::string> media_bind_address;
  const std::string lan_address;
  const std::shared_ptr<std::atomic<bool>> keyframe_request;
  async::Sender<ViewerPeerEvent> viewer_events;
  const std::chrono::milliseconds connect_bound;
  const std::chrono::milliseconds upkeep_period;

  Guarded<std::map<std::uint64_t, std::shared_ptr<ShareViewer>>> viewers;
  // Every refusal of this share, by what the host is told, in the order first seen.
  Guarded<std::vector<ViewerRefusal>> refusals;
  // Set once the host ends the share: the viewers' signalling sockets tell their pages so.
  std::atomic<bool> ended{false};
  std::shared_ptr<async::Notify> ended_signal = std::make_shared<async::Notify>();
  // Offers past the viewer limit whose viewer is not in the table yet; changed under its lock, so
  // concurrent offers cannot pass the limit together.
  std::atomic<std::size_t> pending_viewers{0};
  Guarded<std::map<std::uint64_t, async::Sender<PacedFrame>>> video_writers;
  // The one sender of every viewer's video, started with the first viewer it serves.
  const std::shared_ptr<publisher::VideoFanOut> video_fan_out;
  std::once_flag video_fan_out_started;
  Guarded<std::map<std::uint64_t, async::Sender<rtp::Packet>>> audio_writers;
  // Viewer id → its "media" data channel, and the bounded queue its sender task drains.
  Guarded<std::map<std::uint64_t, std::shared_ptr<ViewerDataChannel>>> data_channels;
  Guarded<std::map<std::uint64_t, async::Sender<Bytes>>> dc_audio;
  // A sound block waiting to go onto the data channels with the next one (deliver_audio_block).
  struct HeldAudioBlock {
    std::uint64_t timestamp = 0;  // 100 ns units
    std::uint16_t sequence = 0;
    Bytes pcm;   // the PCM form
    Bytes opus;  // the Opus form; empty when the block has none
  };
  Guarded<std::optional<HeldAudioBlock>> dc_held;
  // The number of the next broadcast sound block, the same for every viewer.
  std::atomic<std::uint16_t> audio_sequence{0};
  // Set once the session knows its codec (a capture on "auto" tells it in its first report).
  std::atomic<bool> codec_known{true};
  std::shared_ptr<async::Notify> codec_known_signal = std::make_shared<async::Notify>();

  Guarded<PacerQueue> pacer_queue;
  // Held apart from the state, so the pacer can wait without keeping the session alive.
  std::shared_ptr<async::Notify> pacer_wake = std::make_shared<async::Notify>();
  std::atomic<std::uint32_t> rtp_clock{0};
  // The pacer's packetizer, made for the session codec and remade when it changes.
  Guarded<std::unique_ptr<rtp::Packetizer>> packetizer;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> adaptive_pacing_until;
  std::once_flag pacer_started;
  // Set by the session stop: the pacer ends at its next wake-up.
  std::atomic<bool> stopping{false};

  PublisherCounters counters;
};

// ---- Viewer peers ---------------------------------------------------------------------------------

struct CreatedViewer {
  std::uint64_t viewer_id = 0;
  std::string answer_sdp;
};

// Makes a viewer's peer connection from the page's offer and registers the viewer (viewer table,
// writer queues, writer tasks). One implementation per build: WebRTC in the product, a stand-in
// that completes signalling in the tests.
class ViewerPeerFactory {
 public:
  virtual ~ViewerPeerFactory() = default;
  virtual runtime::Task<Result<CreatedViewer>> create(std::shared_ptr<SharePublisherState> state, std::string offer_sdp,
                                                      bool opus) = 0;
};

}  // namespace varo::share
