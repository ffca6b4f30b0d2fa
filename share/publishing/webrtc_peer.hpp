#pragma once
// Viewer peer connections over the platform's WebRTC stack (the product's viewer-peer factory).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/webrtc.hpp"
#include "share/publishing/publisher_state.hpp"

namespace varo::share::publisher {

std::shared_ptr<ViewerPeerFactory> make_webrtc_factory();

// What every viewer's connection offers and how it handles RTCP: exactly one video row (the
// session codec), Opus, NACK/PLI and transport-wide feedback, the header extensions.
platform::webrtc::MediaConfig viewer_media_config(bool h264, const publishing::VideoLayerProfile& profile);
// VARO_SHARE_NO_RTCP_REPORTS exactly "0" (read at every viewer setup).
bool full_rtcp_reports_from_env();
// The log text on where viewer and host sit, from the srflx addresses of offer and answer.
std::string network_position(const std::vector<std::string>& offer, const std::vector<std::string>& answer);

// The handler of one viewer's connection notifications.
class ViewerPeerEvents {
 public:
  ViewerPeerEvents(std::uint64_t id, std::shared_ptr<std::atomic<bool>> connected,
                   std::shared_ptr<std::atomic<bool>> closed,
                   std::shared_ptr<Guarded<std::optional<std::chrono::steady_clock::time_point>>> disconnected_since,
                   async::Sender<ViewerPeerEvent> events, std::weak_ptr<SharePublisherState> state);
  // The standard state names: "new", "connecting", "connected", "disconnected", "failed", "closed".
  void connection_state_changed(std::string_view state);

 private:
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<std::atomic<bool>> closed_;
  async::Sender<ViewerPeerEvent> events_;
  std::weak_ptr<SharePublisherState> state_;
  std::shared_ptr<Guarded<std::optional<std::chrono::steady_clock::time_point>>> disconnected_since_;
  std::uint64_t viewer_id_;
  std::mutex connected_since_mu_;
  std::optional<std::chrono::steady_clock::time_point> connected_since_;
};

// A data channel the page opened: the session's sound goes to it through the viewer's queue.
void on_webrtc_data_channel(const std::shared_ptr<SharePublisherState>& st, std::uint64_t id,
                            std::shared_ptr<platform::webrtc::DataChannel> channel);

}  // namespace varo::share::publisher
