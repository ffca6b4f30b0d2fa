#include "share/publishing/publisher.hpp"

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "share/publishing/webrtc_peer.hpp"
#include "share/publishing/writers.hpp"

namespace varo::share {

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::publisher";

std::vector<IceServer> ice_servers_from(const std::vector<std::string>& urls) {
  std::vector<IceServer> out;
  for (const auto& u : urls) {
    auto t = varo::text::trim_unicode(u);
    if (!t.empty()) out.push_back(IceServer{{std::string(t)}, {}, {}});
  }
  return out;
}

std::mutex g_factory_mu;
std::shared_ptr<ViewerPeerFactory> g_factory;

std::shared_ptr<ViewerPeerFactory> factory() {
  std::lock_guard lk(g_factory_mu);
  if (!g_factory) g_factory = publisher::make_webrtc_factory();
  return g_factory;
}

// Takes a viewer's writer queues out of the publisher; dropping the senders ends the writers.
void drop_queues(SharePublisherState& st, std::uint64_t id) {
  ignore_failure(st.video_writers.with([&](auto& m) { m.erase(id); }), "share",
                 "a poisoned table is dropped with the publisher");
  ignore_failure(st.audio_writers.with([&](auto& m) { m.erase(id); }), "share",
                 "a poisoned table is dropped with the publisher");
  std::shared_ptr<ViewerDataChannel> channel;
  ignore_failure(st.data_channels.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) {
      channel = std::move(it->second);
      m.erase(it);
    }
  }),
                 "share", "a poisoned table is dropped with the publisher");
  ignore_failure(st.dc_audio.with([&](auto& m) { m.erase(id); }), "share",
                 "a poisoned table is dropped with the publisher");
  if (channel) channel->close();
}

}  // namespace

SharePublisherState::SharePublisherState(Init init)
    : h264(init.h264),
      video_profile(init.profile),
      ice_servers(ice_servers_from(init.ice_urls)),
      media_bind_address(std::move(init.media_bind_address)),
      lan_address(std::move(init.lan_address)),
      keyframe_request(init.keyframe_request ? init.keyframe_request : std::make_shared<std::atomic<bool>>(false)),
      viewer_events(std::move(init.viewer_events)),
      video_fan_out(std::make_shared<publisher::VideoFanOut>()),
      rtp_clock(init.rtp_clock_start) {}

void set_viewer_peer_factory(std::shared_ptr<ViewerPeerFactory> f) {
  std::lock_guard lk(g_factory_mu);
  g_factory = std::move(f);
}

std::size_t connected_viewer_count(const SharePublisherState& st) {
  return st.viewers.with([](const auto& m) { return m.size(); }).value_or(0);
}

bool viewer_watching(const ShareViewer& v) {
  if (!v.connected->load() || v.closed->load()) return false;
  auto since = v.disconnected_since->get();
  return since && !*since;
}

runtime::Task<void> prune_viewers(const std::shared_ptr<SharePublisherState>& st) {
  using namespace std::chrono;
  std::vector<std::shared_ptr<ShareViewer>> removed;
  const auto now = steady_clock::now();
  st->viewers.with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      const auto& v = it->second;
      bool gone = v->closed->load();
      if (!gone) {
        if (auto since = v->disconnected_since->get(); since && *since) {
          const auto elapsed = now > **since ? duration_cast<seconds>(now - **since).count() : 0;
          gone = elapsed > 29;
        }
      }
      if (gone) {
        removed.push_back(it->second);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (auto& v : removed) {
    drop_queues(*st, v->id);
    if (v->peer) co_await v->peer->close();
  }
}

runtime::Task<void> viewer_cleanup_watchdog(std::shared_ptr<SharePublisherState> st) {
  for (;;) {
    co_await runtime::sleep_for(std::chrono::seconds(5));
    co_await prune_viewers(st);
  }
}

}  // namespace varo::share

namespace varo::share::publisher {

runtime::Task<Result<CreatedViewer>> create_viewer_peer(std::shared_ptr<SharePublisherState> st, std::string offer,
                                                        bool opus) {
  auto& pending = st->pending_viewers;
  const bool admitted = st->viewers
                            .with([&](const auto& table) {
                              if (table.size() + pending.load() >= kMaxViewers) return false;
                              pending.fetch_add(1);
                              return true;
                            })
                            .value_or(false);
  if (!admitted) co_return fail(fmt::format("观众人数已达上限（{} 人），请稍后再试", kMaxViewers));
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{pending};
  co_return co_await factory()->create(st, std::move(offer), opus);
}

runtime::Task<void> retire_viewers(std::shared_ptr<SharePublisherState> st, std::vector<std::uint64_t> ids) {
  std::vector<std::shared_ptr<ShareViewer>> removed;
  ignore_failure(st->viewers.with([&](auto& table) {
    for (std::uint64_t id : ids)
      if (auto it = table.find(id); it != table.end()) {
        removed.push_back(it->second);
        table.erase(it);
      }
  }),
                 "share", "a poisoned table is dropped with the publisher");
  for (auto& v : removed) {
    VARO_LOG("info", kModule, "[share] 观众 #{} 的页面已关闭，移出观众表", v->id);
    v->connected->store(false);
    drop_queues(*st, v->id);
    if (v->peer) co_await v->peer->close();
  }
}

bool set_viewer_hidden(SharePublisherState& st, std::uint64_t id, bool hidden) {
  auto viewer = st.viewers.with([&](const auto& table) -> std::shared_ptr<ShareViewer> {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!viewer || !*viewer) return false;
  const bool was = (*viewer)->hidden->exchange(hidden);
  if (was != hidden) {
    if (hidden) {
      VARO_LOG("info", kModule, "[share] 观众 #{} 页面被浏览器判为后台，暂停视频发送（音频继续）", id);
    } else {
      st.keyframe_request->store(true);
      VARO_LOG("info", kModule, "[share] 观众 #{} 页面回到前台，恢复视频发送（等自然关键帧 ≤1 秒）", id);
    }
  }
  return true;
}

namespace {

// Every viewer out of the table and its queues, at once; their connections are closed afterwards.
std::map<std::uint64_t, std::shared_ptr<ShareViewer>> take_all_viewers(SharePublisherState& st) {
  std::map<std::uint64_t, std::shared_ptr<ShareViewer>> all;
  ignore_failure(st.viewers.with([&](auto& table) { all.swap(table); }), "share",
                 "a poisoned table is dropped with the publisher");
  for (auto& [id, v] : all) drop_queues(st, id);
  // Channels of pages whose viewer already left the table go too.
  std::map<std::uint64_t, std::shared_ptr<ViewerDataChannel>> channels;
  ignore_failure(st.data_channels.with([&](auto& m) { channels.swap(m); }), "share",
                 "a poisoned table is dropped with the publisher");
  ignore_failure(st.dc_audio.with([](auto& m) { m.clear(); }), "share",
                 "a poisoned table is dropped with the publisher");
  for (auto& [id, c] : channels) c->close();
  return all;
}

runtime::Task<void> close_peers(std::map<std::uint64_t, std::shared_ptr<ShareViewer>> all) {
  for (auto& [id, v] : all)
    if (v->peer) co_await v->peer->close();
}

}  // namespace

runtime::Task<void> close_all_viewers(std::shared_ptr<SharePublisherState> st) {
  co_await close_peers(take_all_viewers(*st));
}

void set_session_codec(const std::shared_ptr<SharePublisherState>& st, bool h264) {
  const bool was = st->h264.exchange(h264);
  const bool known_before = st->codec_known.exchange(true);
  st->codec_known_signal->notify_all();
  if (!known_before || was == h264) return;
  // Taken out before the next frame of the new codec reaches the pacer: no viewer ever gets a codec
  // it did not negotiate. Their pages see the connection end and reconnect with a new offer.
  auto old = take_all_viewers(*st);
  if (old.empty()) return;
  VARO_LOG("info", kModule, "[share] 视频编码已换成 {}，{} 位观众将自动重连以协商新编码", h264 ? "h264" : "vp8",
           old.size());
  runtime::spawn(close_peers(std::move(old)));
}

std::uint64_t latest_viewer_id(const SharePublisherState& st) {
  const auto next = st.next_viewer_id.load();
  return next == 0 ? 0 : next - 1;
}

}  // namespace varo::share::publisher
