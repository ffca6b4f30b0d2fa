#include "platform/x11/active_window.hpp"

#include <xcb/xcb.h>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

std::optional<std::uint32_t> window_property(Connection& c, std::uint32_t window, std::uint32_t atom) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  xcb_connection_t* x = c.raw();
  XcbReply r(xcb_get_property_reply(x, xcb_get_property(x, 0, window, atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
}

}  // namespace

Result<std::unique_ptr<ActiveWindowTracker>> ActiveWindowTracker::open(const std::string& display) {
  auto conn = VARO_TRY(Connection::open(display));
  std::unique_ptr<ActiveWindowTracker> t(new ActiveWindowTracker());
  t->conn_ = std::move(conn);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(t->conn_->raw(), t->conn_->root(), XCB_CW_EVENT_MASK, &mask);
  // The atoms are asked for before the first event arrives, so every later check is a lookup.
  t->conn_->atom_made("_NET_ACTIVE_WINDOW");
  t->conn_->atom_made("_NET_SUPPORTING_WM_CHECK");
  xcb_flush(t->conn_->raw());
  return t;
}

ActiveWindowTracker::~ActiveWindowTracker() = default;

void ActiveWindowTracker::refresh() {
  ++reads_;
  Connection& c = *conn_;
  const auto wm = window_property(c, c.root(), c.atom_made("_NET_SUPPORTING_WM_CHECK"));
  if (!wm || *wm == 0) {
    cached_.reset();
    return;
  }
  const auto w = window_property(c, c.root(), c.atom_made("_NET_ACTIVE_WINDOW"));
  if (w && *w != 0) cached_ = *w;
  else cached_.reset();
}

std::optional<std::uint32_t> ActiveWindowTracker::active() {
  if (conn_->broken()) return std::nullopt;
  const std::uint32_t active_atom = conn_->atom_made("_NET_ACTIVE_WINDOW");
  const std::uint32_t wm_atom = conn_->atom_made("_NET_SUPPORTING_WM_CHECK");
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->raw())) {
    XcbReply<xcb_generic_event_t> hold(ev);
    if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
    if (pn->window == conn_->root() && (pn->atom == active_atom || pn->atom == wm_atom)) stale_ = true;
  }
  if (stale_) {
    stale_ = false;
    refresh();
  }
  return cached_;
}

}  // namespace varo::platform::x11
