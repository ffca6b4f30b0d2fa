#include "share/publishing/stand_in_peer.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"

namespace varo::share::stand_in {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::publisher";
std::atomic<std::uint64_t> g_frames{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_audio_packets{0};

void report_closed(SharePublisherState& st, const ShareViewer& v) {
  if (v.closed->exchange(true)) return;
  VARO_LOG("info", kModule, "[share] 观众 #{} 连接状态：closed", v.id);
  st.viewer_events.send(ViewerPeerEvent{std::string("连接已关闭"), v.id});
}

class Peer final : public ViewerPeer {
 public:
  explicit Peer(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  runtime::Task<void> close() override {
    closed_->store(true);
    co_return;
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

runtime::Task<void> writer(async::Receiver<PacedFrame> rx, std::weak_ptr<SharePublisherState> weak) {
  for (;;) {
    auto f = co_await rx.recv();
    if (!f) break;
    std::uint64_t bytes = 0;
    if (f->packets)
      for (const auto& p : *f->packets) bytes += rtp::payload_size(p);
    g_frames.fetch_add(1);
    g_bytes.fetch_add(bytes);
    if (auto st = weak.lock()) {
      st->counters.framesSent.fetch_add(1);
      st->counters.bytesSent.fetch_add(bytes);
    }
  }
}

// Takes the viewer's Opus RTP packets as a track would.
runtime::Task<void> audio_writer(async::Receiver<rtp::Packet> rx, std::weak_ptr<SharePublisherState> weak) {
  for (;;) {
    auto p = co_await rx.recv();
    if (!p) break;
    g_audio_packets.fetch_add(1);
    if (auto st = weak.lock()) st->counters.audioPacketsWritten.fetch_add(1);
  }
}

class Factory final : public ViewerPeerFactory {
 public:
  runtime::Task<Result<CreatedViewer>> create(std::shared_ptr<SharePublisherState> st, std::string offer,
                                              bool opus) override {
    const std::uint64_t id = st->next_viewer_id.fetch_add(1);
    if (!offer.starts_with("v=0")) co_return fail("解析观众 offer 失败：不是 SDP 文本");
    st->keyframe_request->store(true);
    auto v = std::make_shared<ShareViewer>();
    v->id = id;
    v->opus = opus;
    v->peer = std::make_shared<Peer>(v->closed);
    auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
    st->video_writers.with([&](auto& m) { m[id] = tx; });
    st->viewers.with([&](auto& m) { m[id] = v; });
    runtime::spawn(writer(std::move(rx), st));
    auto [audio_tx, audio_rx] = async::make_channel<rtp::Packet>(kAudioWriterCapacity);
    st->audio_writers.with([&](auto& m) { m[id] = audio_tx; });
    runtime::spawn(audio_writer(std::move(audio_rx), st));
    v->connected->store(true);
    VARO_LOG("info", kModule, "[share] 观众 #{} 连接状态：connected", id);
    st->viewer_events.send(ViewerPeerEvent{std::nullopt, id});
    co_return CreatedViewer{id, fmt::format("v=0\r\no=- {} 1 IN IP4 127.0.0.1\r\ns=stand-in\r\nt=0 0\r\n", id)};
  }
};

}  // namespace

std::shared_ptr<ViewerPeerFactory> make_factory() { return std::make_shared<Factory>(); }

void close_viewers(SharePublisherState& st) {
  std::vector<std::shared_ptr<ShareViewer>> all;
  st.viewers.with([&](const auto& m) {
    for (const auto& [id, v] : m) all.push_back(v);
  });
  for (auto& v : all) report_closed(st, *v);
}

std::uint64_t frames_received() { return g_frames.load(); }
std::uint64_t bytes_received() { return g_bytes.load(); }
std::uint64_t audio_packets_received() { return g_audio_packets.load(); }

}  // namespace varo::share::stand_in
