#pragma once
// A send-only WebRTC peer connection that takes complete RTP packets. Linux: GStreamer webrtcbin
// with libnice, one pipeline per peer, each track fed through a source pad of ours on the writing
// thread (no queue or streaming thread per track). Once the DTLS keys are set, video and audio
// leave by a send path of our own (SRTP with the connection's keys, sendmmsg on the ICE agent's
// selected UDP socket); the stack keeps signalling, ICE, DTLS, the data channel and RTCP. What the share needs
// and webrtcbin lacks lives here too: a ring of sent video packets that answers NACKs, and picture
// loss / full intra requests reported as key-frame requests.
//
// The blocking operations (offer, answer, close) wait for the stack's own threads; call them from
// a blocking-work thread, never from a runtime thread. Handlers run on the stack's threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::platform::webrtc {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view state_name(ConnectionState s);

enum class Kind { Video, Audio };

struct Codec {
  std::string mime;  // "video/H264", "video/VP8", "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint8_t channels = 0;
  std::uint8_t payload_type = 0;
  std::string fmtp;  // "a=b;c=d", may be empty
};

struct Feedback {
  std::string type;       // "nack", "transport-cc"
  std::string parameter;  // "", "pli"
};

struct MediaConfig {
  Codec video;
  Codec audio;
  std::vector<Feedback> video_feedback;
  std::vector<Feedback> audio_feedback;
  std::vector<std::string> video_extensions;  // header-extension URIs
  std::vector<std::string> audio_extensions;
  std::size_t nack_send_buffer = 1024;  // sent video packets kept for retransmission
};

struct PeerSetup {
  MediaConfig media;
  std::vector<std::string> stun_urls;  // only the first is used ("stun:host:port")
  std::string bind_address;            // "0.0.0.0": every interface the ICE agent gathers by itself
  std::uint32_t video_ssrc = 0;
  std::uint32_t audio_ssrc = 0;
};

// A data channel the remote side opened.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  // False when the channel is not open or refused the message.
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

struct PeerHandlers {
  std::function<void()> gathering_complete;
  std::function<void(ConnectionState)> connection_state;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  std::function<void()> key_frame_request;  // a picture loss or full intra request arrived
};

struct NegotiatedCodec {
  std::string mime;  // "video/H264" as the SDP names it
  std::uint8_t payload_type = 0;
};

// The codecs of the first media section of the kind in an SDP text, in m-line order, by their
// rtpmap lines ("video/VP8"); payloads without one are left out.
std::vector<NegotiatedCodec> sdp_codecs(std::string_view sdp, Kind kind);
// The encoding name of a MIME type, upper case ("video/H264" → "H264").
std::string encoding_name(const std::string& mime);
// The distinct encoding names of those, upper case, in order ("VP8", "VP9", "RTX").
std::vector<std::string> codec_names(std::string_view sdp, Kind kind);

struct PeerStats {
  std::uint64_t nacks_received = 0;  // packets asked for again
  std::uint64_t nacks_answered = 0;  // of those, resent from the ring
  std::uint64_t key_frame_requests = 0;
};

class Peer {
 public:
  static Result<std::shared_ptr<Peer>> create(PeerSetup setup, PeerHandlers handlers);
  virtual ~Peer() = default;

  // Parses and applies the remote offer. Errors: the parser's or the stack's text, or that a media
  // section offers no payload the track's codec fits (nothing is handed to the stack then).
  virtual Status set_remote_offer(const std::string& sdp) = 0;
  virtual Status create_answer() = 0;
  virtual Status set_local_answer() = 0;
  // The codecs the local description offers for the kind, in SDP order.
  virtual Result<std::vector<NegotiatedCodec>> sender_codecs(Kind kind) = 0;
  virtual std::optional<std::string> local_description() = 0;
  // Sends one complete RTP packet on the kind's track, on the calling thread: through the direct
  // send path where the selected candidate pair is direct UDP, else through the stack's (RTP
  // session, SRTP, the socket); the negotiated payload type must be
  // known (after set_local_answer). Packets written before the DTLS keys are set are held
  // (bounded) and sent ahead of the first packet after them. Never waits for the network.
  virtual Status write_rtp(Kind kind, std::span<const std::uint8_t> packet) = 0;
  // Sends several complete RTP packets of the kind's track in order, as one hand-over to the send
  // path (one pass through the stack's elements, one system call for the lot where the socket
  // allows it). On an error none of them counts as sent.
  virtual Status write_rtp_burst(Kind kind, std::span<const std::vector<std::uint8_t>> packets) = 0;
  virtual PeerStats stats() const = 0;
  // Stops the media and releases the connection; handlers are not called afterwards.
  virtual void close() = 0;
};

}  // namespace varo::platform::webrtc
