#include "share/publishing/publisher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "share/publishing/sdp_text.hpp"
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
      connect_bound(init.connect_bound),
      upkeep_period(init.upkeep_period),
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

std::size_t viewers_that_connected(const SharePublisherState& st) {
  return st.viewers
      .with([](const auto& m) {
        return static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const auto& e) {
          return e.second->connected->load() && !e.second->closed->load();
        }));
      })
      .value_or(0);
}

namespace {

// Why the upkeep takes a viewer out, or nothing while it may stay. Every way a viewer's connection
// ends is one of these: its connection failed or closed; it came up and then stayed away 30 s;
// it never came up, because the page left (its socket ended) or went quiet (the bound passed).
std::optional<std::string_view> leaving_reason(const ShareViewer& v, std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds connect_bound) {
  using namespace std::chrono;
  if (v.closed->load()) return "连接已结束";
  if (auto since = v.disconnected_since->get(); since && *since) {
    const auto elapsed = now > **since ? duration_cast<seconds>(now - **since).count() : 0;
    if (elapsed > 29) return "断开 30 秒未恢复";
  }
  if (v.connected->load()) return std::nullopt;
  if (v.signalling_closed->load()) return "信令连接已断开而媒体一直没连上";
  if (now >= v.offered_at + connect_bound) return "发出 offer 后一直没有连上";
  return std::nullopt;
}

}  // namespace

runtime::Task<void> prune_viewers(const std::shared_ptr<SharePublisherState>& st) {
  std::vector<std::pair<std::shared_ptr<ShareViewer>, std::string_view>> removed;
  const auto now = std::chrono::steady_clock::now();
  st->viewers.with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (auto why = leaving_reason(*it->second, now, st->connect_bound)) {
        removed.emplace_back(it->second, *why);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (auto& [v, why] : removed) {
    VARO_LOG("info", kModule, "[share] 观众 #{} {}，移出观众表", v->id, why);
    drop_queues(*st, v->id);
    if (v->peer) co_await v->peer->close();
  }
}

runtime::Task<void> viewer_cleanup_watchdog(std::shared_ptr<SharePublisherState> st) {
  for (;;) {
    co_await runtime::sleep_for(st->upkeep_period);
    co_await prune_viewers(st);
  }
}

}  // namespace varo::share

namespace varo::share::publisher {

runtime::Task<Result<CreatedViewer>> create_viewer_peer(std::shared_ptr<SharePublisherState> st, std::string offer,
                                                        bool opus) {
  // An offer no connection could ever serve is answered in words before it takes a slot.
  if (auto never = unplayable_offer(offer)) {
    VARO_LOG("info", kModule, "[share] 观众 offer 被拒绝：{}", *never);
    co_return fail(std::move(*never));
  }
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

void signalling_ended(SharePublisherState& st, const std::vector<std::uint64_t>& ids) {
  ignore_failure(st.viewers.with([&](const auto& table) {
    for (std::uint64_t id : ids)
      if (auto it = table.find(id); it != table.end()) it->second->signalling_closed->store(true);
  }),
                 "share", "a viewer in a poisoned table leaves with the publisher");
}

bool any_viewer_left(const SharePublisherState& st, const std::vector<std::uint64_t>& ids) {
  return st.viewers
      .with([&](const auto& table) {
        return std::any_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return table.contains(id); });
      })
      .value_or(false);
}

void end_share(SharePublisherState& st) {
  st.ended.store(true);
  st.ended_signal->notify_all();
}

std::string refusal_for_host(std::string_view error, std::string_view offer) {
  // Firefox names itself in its offer's origin line; its H.264 comes only with the OpenH264 plugin.
  const bool firefox = offer.find("o=mozilla") != std::string_view::npos;
  if (is_codec_refusal(error)) {
    if (error.find("H.264") != std::string_view::npos)
      return fmt::format(
          "浏览器不支持 H.264{}。可以请对方换用 Chrome 或 Edge 观看，或在共享设置里选「强制内置组件」和 VP8 "
          "编码后重新开始共享。",
          firefox ? "（Firefox 未装 OpenH264）" : "");
    return "浏览器不支持 VP8。可以请对方换用 Chrome、Edge 或 Firefox 观看，或改用 H264 编码后重新开始共享。";
  }
  if (error.starts_with("观众人数已达上限"))
    return fmt::format("观众人数已达上限（{} 人）。有人离开后对方再打开链接即可。", kMaxViewers);
  if (is_lasting_refusal(error)) return fmt::format("对方的浏览器发来的连接请求无法观看（{}）。", error);
  return fmt::format("连接没能建立：{}", error);
}

void note_refusal(SharePublisherState& st, std::string_view error, std::string_view offer) {
  std::string text = refusal_for_host(error, offer);
  ignore_failure(st.refusals.with([&](std::vector<ViewerRefusal>& all) {
    auto it = std::find_if(all.begin(), all.end(), [&](const ViewerRefusal& r) { return r.text == text; });
    // Kinds past the limit are in the log only: counting them under another would tell the host a
    // wrong reason.
    if (it != all.end()) ++it->count;
    else if (all.size() < kMaxRefusalKinds) all.push_back(ViewerRefusal{std::move(text), 1});
  }),
                 "share", "the log keeps every refusal; the view only loses its count");
}

HiddenChange change_viewer_hidden(SharePublisherState& st, std::uint64_t id, bool hidden) {
  auto viewer = st.viewers.with([&](const auto& table) -> std::shared_ptr<ShareViewer> {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!viewer || !*viewer) return {};
  const bool was = (*viewer)->hidden->exchange(hidden);
  if (was != hidden && !hidden) st.keyframe_request->store(true);
  return {true, was != hidden};
}

bool set_viewer_hidden(SharePublisherState& st, std::uint64_t id, bool hidden) {
  const auto r = change_viewer_hidden(st, id, hidden);
  if (r.changed) {
    if (hidden) VARO_LOG("info", kModule, "[share] 观众 #{} 页面被浏览器判为后台，暂停视频发送（音频继续）", id);
    else VARO_LOG("info", kModule, "[share] 观众 #{} 页面回到前台，恢复视频发送（等自然关键帧 ≤1 秒）", id);
  }
  return r.found;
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
