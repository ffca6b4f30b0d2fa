// The viewers' peer connections over the platform's WebRTC stack: the media configuration of
// every viewer, the connection's events, and the setup that turns a page's offer into a
// registered viewer, served by the session's video sender and its own sound writer.
#include "share/publishing/webrtc_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "platform/webrtc/webrtc.hpp"
#include "share/publishing/sdp_text.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/publishing/writers.hpp"

namespace varo::share::publisher {

namespace {

namespace webrtc = varo::platform::webrtc;
using Clock = std::chrono::steady_clock;
using publishing::VideoLayerProfile;
using namespace std::chrono_literals;
constexpr const char* kModule = "varo_vodorez_lib::share::publisher";
constexpr auto kCodecWait = 10s;
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Fires once; a wait that begins after it fired ends at once.
struct GatheringSignal {
  std::atomic<bool> done{false};
  async::Notify notify;
  void set() {
    if (!done.exchange(true)) notify.notify_all();
  }
};

class PeerHandle final : public ViewerPeer {
 public:
  explicit PeerHandle(std::shared_ptr<webrtc::Peer> p) : peer_(std::move(p)) {}
  runtime::Task<void> close() override {
    auto peer = peer_;
    // Named first: GCC 12 frees a capturing lambda built inside a co_await expression twice.
    auto work = [peer] { peer->close(); };
    auto closed = co_await runtime::blocking("关闭观众连接", std::move(work));
    (void)closed;
  }

 private:
  std::shared_ptr<webrtc::Peer> peer_;
};

class Track final : public RtpTrack {
 public:
  Track(std::shared_ptr<webrtc::Peer> p, webrtc::Kind k) : peer_(std::move(p)), kind_(k) {}
  Status write(std::span<const std::uint8_t> packet) override { return peer_->write_rtp(kind_, packet); }
  // The stack takes a burst whole or not at all.
  BurstWritten write_burst(std::span<const rtp::Packet> packets) override {
    auto wrote = peer_->write_rtp_burst(kind_, packets);
    return {wrote ? packets.size() : 0, std::move(wrote)};
  }

 private:
  std::shared_ptr<webrtc::Peer> peer_;
  webrtc::Kind kind_;
};

std::uint32_t clock_seed() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
  const std::uint64_t n = ns < 0 ? 0 : static_cast<std::uint64_t>(ns % 1'000'000'000);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(::getpid()) + n * 2'654'435'761ull);
}

struct Wanted {
  webrtc::MediaConfig media;
  bool full = false;
};

}  // namespace

bool full_rtcp_reports_from_env() {
  const char* v = std::getenv("VARO_SHARE_NO_RTCP_REPORTS");
  return v && std::string_view(v) == "0";
}

webrtc::MediaConfig viewer_media_config(bool h264, const VideoLayerProfile& profile) {
  webrtc::MediaConfig m;
  if (h264) m.video = {"video/H264", 90000, 0, 102, h264_fmtp_line(profile.width, profile.height, profile.fps)};
  else m.video = {"video/VP8", 90000, 0, 96, ""};
  m.audio = {"audio/opus", 48000, 2, 111, "minptime=10;useinbandfec=1;stereo=1;usedtx=0"};
  m.video_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  m.audio_feedback = {{"transport-cc", ""}};
  m.video_extensions = {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                        "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", kTwccUri};
  m.audio_extensions = {kTwccUri};
  m.nack_send_buffer = 1024;
  return m;
}

std::string network_position(const std::vector<std::string>& offer, const std::vector<std::string>& answer) {
  if (offer.empty()) return "观众 offer 无 srflx 候选（观众侧 STUN 被拦或纯局域网页面）：跨网必连不上";
  if (answer.empty()) return fmt::format("观众公网出口 {}，主播侧无公网候选（STUN 未通）：跨网必连不上", offer.front());
  if (offer.front() == answer.front())
    return fmt::format("观众公网出口 {} 与主播相同：同局域网/同出口，媒体可直连", offer.front());
  return fmt::format("观众公网出口 {} ≠ 主播出口 {}：跨网，媒体走打洞路径", offer.front(), answer.front());
}

ViewerPeerEvents::ViewerPeerEvents(std::uint64_t id, std::shared_ptr<std::atomic<bool>> connected,
                                   std::shared_ptr<std::atomic<bool>> closed,
                                   std::shared_ptr<Guarded<std::optional<Clock::time_point>>> disconnected_since,
                                   async::Sender<ViewerPeerEvent> events, std::weak_ptr<SharePublisherState> state)
    : connected_(std::move(connected)),
      closed_(std::move(closed)),
      events_(std::move(events)),
      state_(std::move(state)),
      disconnected_since_(std::move(disconnected_since)),
      viewer_id_(id) {}

void ViewerPeerEvents::connection_state_changed(std::string_view state) {
  if (state == "connected") {
    {
      std::lock_guard lk(connected_since_mu_);
      connected_since_ = Clock::now();
    }
    VARO_LOG("info", kModule, "[share] 观众 #{} 连接状态：{}{}", viewer_id_, "connected", "");
    connected_->store(true);
    ignore_failure(disconnected_since_->set(std::nullopt), "share",
                   "a poisoned clock only delays ending a lost viewer to the peer's own time-out");
    events_.send(ViewerPeerEvent{std::nullopt, viewer_id_});
  } else if (state == "disconnected") {
    ignore_failure(disconnected_since_->set(Clock::now()), "share",
                   "a poisoned clock only delays ending a lost viewer to the peer's own time-out");
    VARO_LOG("info", kModule, "[share] 观众 #{} 连接状态：disconnected（流量中断，观察能否自动恢复）", viewer_id_);
  } else if (state == "failed" || state == "closed") {
    std::optional<Clock::time_point> since;
    {
      std::lock_guard lk(connected_since_mu_);
      since = std::exchange(connected_since_, std::nullopt);
    }
    std::string suffix;
    if (since) {
      const auto now = Clock::now();
      const float secs = now > *since ? std::chrono::duration<float>(now - *since).count() : 0.0f;
      suffix = fmt::format("（连接后存活 {:.1f} 秒）", secs);
    }
    VARO_LOG("info", kModule, "[share] 观众 #{} 连接状态：{}{}", viewer_id_, state, suffix);
    closed_->store(true);
    events_.send(ViewerPeerEvent{std::string(state == "failed" ? "连接失败" : "连接已关闭"), viewer_id_});
  }
}

namespace {

// The payload types the browser chose for the share's video codec and for Opus.
Result<std::pair<std::uint8_t, std::uint8_t>> negotiated_payload_types(webrtc::Peer& peer, bool h264) {
  auto video_codecs = peer.sender_codecs(webrtc::Kind::Video);
  if (!video_codecs) return fail("读取发送参数失败：" + video_codecs.error());
  if (video_codecs->empty()) return fail("没有协商成功的编码器");
  const std::string want = h264 ? "video/H264" : "video/VP8";
  std::optional<std::uint8_t> video_pt;
  for (const auto& c : *video_codecs)
    if (text::iequals_ascii(c.mime, want)) {
      video_pt = c.payload_type;
      break;
    }
  if (!video_pt) return fail("没有协商成功的编码器");
  auto audio_codecs = peer.sender_codecs(webrtc::Kind::Audio);
  if (!audio_codecs) return fail("读取音频发送参数失败：" + audio_codecs.error());
  std::optional<std::uint8_t> audio_pt;
  for (const auto& c : *audio_codecs)
    if (text::iequals_ascii(c.mime, "audio/opus")) {
      audio_pt = c.payload_type;
      break;
    }
  if (!audio_pt) return fail("音频没有协商出 opus");
  return std::pair{*video_pt, *audio_pt};
}

// A browser that offers none of the share's video codec is told so in words; the stack never
// sees its offer.
Status check_offer_codecs(const std::string& offer, bool h264, std::uint64_t id) {
  if (auto refused = video_codec_refusal(offer, h264)) {
    VARO_LOG("info", kModule, "[share] 观众 #{} 被拒绝：{}", id, *refused);
    return fail(std::move(*refused));
  }
  if (const auto audio = webrtc::codec_names(offer, webrtc::Kind::Audio);
      !audio.empty() && std::find(audio.begin(), audio.end(), "OPUS") == audio.end())
    return fail("音频没有协商出 opus：观众的 offer 里没有 Opus");
  return {};
}

webrtc::PeerSetup peer_setup(const SharePublisherState& st, bool h264, const VideoLayerProfile& profile) {
  const bool full = full_rtcp_reports_from_env();
  VARO_LOG("info", kModule, "[share] 拦截器口径：观众端 TWCC/SR 拦截器 {}（{}）",
           full ? "完整（含发送端 TWCC 估计器）" : "receiver-only",
           full ? "VARO_SHARE_NO_RTCP_REPORTS=0 显式指定" : "默认；回旧口径设 VARO_SHARE_NO_RTCP_REPORTS=0");
  webrtc::PeerSetup setup;
  setup.media = viewer_media_config(h264, profile);
  // ICE servers and the media bind address.
  for (const auto& s : st.ice_servers)
    for (const auto& u : s.urls) setup.stun_urls.push_back(u);
  setup.bind_address = st.media_bind_address.value_or("0.0.0.0");
  setup.video_ssrc = clock_seed();
  setup.audio_ssrc = clock_seed();
  return setup;
}

webrtc::PeerHandlers peer_handlers(const std::shared_ptr<SharePublisherState>& st, std::uint64_t id,
                                   std::shared_ptr<GatheringSignal> gathering,
                                   std::shared_ptr<ViewerPeerEvents> events) {
  webrtc::PeerHandlers handlers;
  handlers.gathering_complete = [gathering] { gathering->set(); };
  handlers.connection_state = [events](webrtc::ConnectionState s) {
    events->connection_state_changed(webrtc::state_name(s));
  };
  std::weak_ptr<SharePublisherState> weak = st;
  handlers.data_channel = [weak, id](std::shared_ptr<webrtc::DataChannel> ch) {
    if (auto s = weak.lock()) on_webrtc_data_channel(s, id, std::move(ch));
  };
  handlers.key_frame_request = [flag = st->keyframe_request] { flag->store(true); };
  return handlers;
}

// Closes a peer whose viewer was never made, unless disarmed.
struct CloseOnFailure {
  std::shared_ptr<webrtc::Peer> peer;
  bool armed = true;
  ~CloseOnFailure() {
    if (armed && peer) peer->close();
  }
};

// The offer, corrected to the advertised H.264 profile and level.
std::string with_advertised_h264_level(std::string offer, const webrtc::PeerSetup& setup, std::uint64_t id) {
  const auto param = profile_level_id_param(setup.media.video.fmtp);
  auto corrected = rewrite_offer_fmtp(offer, param);
  if (corrected != offer) {
    VARO_LOG("info", kModule, "观众 #{} 已把 offer 的 H.264 fmtp 纠正为 {}", id, param);
    offer = std::move(corrected);
  }
  return offer;
}

// `payload_types`: the video's, then the sound's.
void fill_viewer(ShareViewer& viewer, const std::shared_ptr<webrtc::Peer>& peer, const webrtc::PeerSetup& setup,
                 std::pair<std::uint8_t, std::uint8_t> payload_types, bool opus) {
  const std::uint32_t seq_seed = clock_seed();
  const std::uint32_t ts_seed = clock_seed();
  viewer.audio_numbering->set(
      AudioNumbering{std::nullopt, std::nullopt, ts_seed, static_cast<std::uint16_t>(seq_seed)});
  viewer.peer = std::make_shared<PeerHandle>(peer);
  viewer.video_track = std::make_shared<Track>(peer, webrtc::Kind::Video);
  viewer.audio_track = std::make_shared<Track>(peer, webrtc::Kind::Audio);
  viewer.video_ssrc = setup.video_ssrc;
  viewer.audio_ssrc = setup.audio_ssrc;
  viewer.video_payload_type = payload_types.first;
  viewer.audio_payload_type = payload_types.second;
  viewer.opus = opus;
}

// Registration, then the writers.
void register_viewer(const std::shared_ptr<SharePublisherState>& st, std::uint64_t id,
                     const std::shared_ptr<ShareViewer>& viewer) {
  std::weak_ptr<SharePublisherState> weak = st;
  auto [vtx, vrx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
  auto [atx, arx] = async::make_channel<rtp::Packet>(kAudioWriterCapacity);
  ignore_failure(st->video_writers.with([&](auto& m) { m[id] = vtx; }), "share",
                 "a viewer missing from a poisoned table gets no pictures and is ended by its time-out");
  ignore_failure(st->audio_writers.with([&](auto& m) { m[id] = atx; }), "share",
                 "a viewer missing from a poisoned table gets no sound and is ended by its time-out");
  ignore_failure(st->viewers.with([&](auto& m) { m[id] = viewer; }), "share",
                 "a viewer missing from a poisoned table is ended by its time-out");
  std::call_once(st->video_fan_out_started, [&] {
    async::TaskHandle::spawn_on(video_send_executor(), run_video_fan_out(st->video_fan_out, weak, false)).release();
  });
  st->video_fan_out->add(std::move(vrx), viewer);
  runtime::spawn(viewer_audio_writer(std::move(arx), viewer, weak));
}

class WebRtcFactory final : public ViewerPeerFactory {
 public:
  runtime::Task<Result<CreatedViewer>> create(std::shared_ptr<SharePublisherState> st, std::string offer,
                                              bool opus) override {
    // Viewer id, gathering signal, session codec and profile.
    const std::uint64_t id = st->next_viewer_id.fetch_add(1);
    auto gathering = std::make_shared<GatheringSignal>();
    if (!st->codec_known.load()) {
      // A capture on "auto" names its codec in its first report; no viewer gets a guess.
      const auto until = Clock::now() + kCodecWait;
      while (!st->codec_known.load() && Clock::now() < until) {
        const bool woken = co_await st->codec_known_signal->wait_for(200ms);
        (void)woken;
      }
      if (!st->codec_known.load()) co_return fail("主播端还没确定视频编码，请稍后再连");
    }
    const bool h264 = st->h264.load();
    const auto profile = st->video_profile.get().value_or(VideoLayerProfile{1280, 720, 30, 0});
    if (auto usable = check_offer_codecs(offer, h264, id); !usable) co_return fail(std::move(usable).error());
    const webrtc::PeerSetup setup = peer_setup(*st, h264, profile);

    auto viewer = std::make_shared<ShareViewer>();
    viewer->id = id;
    auto events = std::make_shared<ViewerPeerEvents>(id, viewer->connected, viewer->closed, viewer->disconnected_since,
                                                     st->viewer_events, st);
    const webrtc::PeerHandlers handlers = peer_handlers(st, id, gathering, events);

    // Each blocking step's work is a named local: GCC 12 frees a capturing lambda built inside a
    // co_await expression twice.
    auto build = [setup, handlers] { return webrtc::Peer::create(setup, handlers); };
    auto built = co_await runtime::blocking_flat("创建 PeerConnection", std::move(build));
    if (!built) co_return fail("创建 PeerConnection 失败：" + built.error());
    auto peer = std::move(*built);
    CloseOnFailure guard{peer};

    if (text::trim_ascii(offer).empty()) co_return fail("解析观众 offer 失败：offer 为空");
    if (h264) offer = with_advertised_h264_level(std::move(offer), setup, id);
    auto apply_offer = [peer, offer] { return peer->set_remote_offer(offer); };
    auto remote = co_await runtime::blocking_flat("设置远端 offer", std::move(apply_offer));
    if (!remote) {
      const bool parse = remote.error().find("SDP") != std::string::npos;
      co_return fail((parse ? "解析观众 offer 失败：" : "设置远端 offer 失败：") + remote.error());
    }
    st->keyframe_request->store(true);
    auto make_answer = [peer] { return peer->create_answer(); };
    auto answer = co_await runtime::blocking_flat("生成 answer", std::move(make_answer));
    if (!answer) co_return fail("生成 answer 失败：" + answer.error());
    auto apply_answer = [peer] { return peer->set_local_answer(); };
    auto local = co_await runtime::blocking_flat("设置本地 answer", std::move(apply_answer));
    if (!local) co_return fail("设置本地 answer 失败：" + local.error());

    const auto chosen = negotiated_payload_types(*peer, h264);
    if (!chosen) co_return fail(chosen.error());
    VARO_LOG("info", kModule, "观众 #{} 协商视频编码器：{}（负载类型 {}）", id, h264 ? "h264" : "vp8", chosen->first);

    // Gathering, bounded.
    const auto limit = st->ice_servers.empty() ? 4s : 8s;
    const auto until = Clock::now() + limit;
    while (!gathering->done.load() && Clock::now() < until) {
      const bool woken = co_await gathering->notify.wait_for(until - Clock::now());
      (void)woken;
    }
    // The answer and where the two sides sit.
    auto answer_sdp = peer->local_description();
    if (!answer_sdp) co_return fail("PeerConnection 没有本地描述");
    VARO_LOG("info", kModule, "观众 #{} 网络位置：{}", id,
             network_position(srflx_addresses(offer), srflx_addresses(*answer_sdp)));

    fill_viewer(*viewer, peer, setup, *chosen, opus);
    guard.armed = false;
    register_viewer(st, id, viewer);
    co_return CreatedViewer{id, std::move(*answer_sdp)};
  }
};

}  // namespace

namespace {

// The stack's data channel as the sound's sender sees it; the stack takes a message at once or
// refuses it (not open, or its buffer full).
class WebRtcDataChannel final : public ViewerDataChannel {
 public:
  explicit WebRtcDataChannel(std::shared_ptr<platform::webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
  runtime::Task<Status> send(Bytes message) override {
    if (channel_->send(*message)) co_return Status{};
    co_return fail("数据通道未就绪或拒收");
  }
  void close() override { channel_->close(); }

 private:
  std::shared_ptr<platform::webrtc::DataChannel> channel_;
};

}  // namespace

void on_webrtc_data_channel(const std::shared_ptr<SharePublisherState>& st, std::uint64_t id,
                            std::shared_ptr<platform::webrtc::DataChannel> channel) {
  on_viewer_data_channel(st, id, std::make_shared<WebRtcDataChannel>(std::move(channel)));
}

std::shared_ptr<ViewerPeerFactory> make_webrtc_factory() { return std::make_shared<WebRtcFactory>(); }

}  // namespace varo::share::publisher
