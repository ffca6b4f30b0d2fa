#pragma once
// What the session and signalling do with the publisher's state: make and retire viewers, hide
// them, end the share, count the audience and keep the viewer table clean.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "share/publishing/publisher_state.hpp"

namespace varo::share {

void set_viewer_peer_factory(std::shared_ptr<ViewerPeerFactory> factory);

}  // namespace varo::share

namespace varo::share::publisher {

runtime::Task<Result<CreatedViewer>> create_viewer_peer(std::shared_ptr<SharePublisherState> state,
                                                        std::string offer_sdp, bool opus);
// True when a viewer with that id is in the viewer table.
bool set_viewer_hidden(SharePublisherState& state, std::uint64_t viewer_id, bool hidden);
// The session codec as the capture reports it: marks it known (viewers waiting for it go on); a
// change sends the viewers of the old codec through their page's reconnect.
void set_session_codec(const std::shared_ptr<SharePublisherState>& state, bool h264);
// Takes every viewer and queue out of the publisher and closes each viewer's connection.
runtime::Task<void> close_all_viewers(std::shared_ptr<SharePublisherState> state);
// The fallback viewer number: the id handed out most recently (0 before the first).
std::uint64_t latest_viewer_id(const SharePublisherState& state);
// Takes these viewers out of the table and closes their connections: a page that said goodbye on
// its signalling socket is gone, whatever its media connection has yet to notice.
runtime::Task<void> retire_viewers(std::shared_ptr<SharePublisherState> state, std::vector<std::uint64_t> viewer_ids);
// The signalling socket of these viewers has ended: those that have not connected leave at the
// upkeep's next pass.
void signalling_ended(SharePublisherState& state, const std::vector<std::uint64_t>& viewer_ids);
// Whether any of these viewers is still in the table.
bool any_viewer_left(const SharePublisherState& state, const std::vector<std::uint64_t>& viewer_ids);
// The host ends the share: every signalling socket tells its page, which stops trying.
void end_share(SharePublisherState& state);
// An offer turned away with this text: counted under what the host is told of it.
void note_refusal(SharePublisherState& state, std::string_view error, std::string_view offer_sdp);
// What the host is told of a refusal: the browser's lack or the fault, and what can be done.
std::string refusal_for_host(std::string_view error, std::string_view offer_sdp);
// True when a viewer with that id is in the table; `changed` says whether its flag flipped. The
// caller logs (the signalling loop at its own rate).
struct HiddenChange {
  bool found = false;
  bool changed = false;
};
HiddenChange change_viewer_hidden(SharePublisherState& state, std::uint64_t viewer_id, bool hidden);

}  // namespace varo::share::publisher

namespace varo::share {

// Entries of the viewer table, closed ones not yet pruned included; 0 when its lock is poisoned.
std::size_t connected_viewer_count(const SharePublisherState& state);
// Viewers whose connection came up and has not ended (a short drop included): the audience the
// idle pause waits for. Pages still joining are none of it.
std::size_t viewers_that_connected(const SharePublisherState& state);
// A viewer someone is watching now: its media connection came up and has neither dropped nor ended
// since. Closed or dropped viewers wait in the table for the upkeep but are nobody's audience.
bool viewer_watching(const ShareViewer& viewer);
// The session task "观众清理看护": every 5 s, removes closed viewers, those disconnected 30 s, and
// those that never connected: not within the bound from their offer, or not before their
// signalling socket ended.
runtime::Task<void> viewer_cleanup_watchdog(std::shared_ptr<SharePublisherState> state);
// One pass of it (exposed for tests).
runtime::Task<void> prune_viewers(const std::shared_ptr<SharePublisherState>& state);

}  // namespace varo::share
