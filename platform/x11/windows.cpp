#include "platform/x11/windows.hpp"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstring>

#include "core/text.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/xcb_reply.hpp"
#include "platform/x11/xlib_text.hpp"

namespace varo::platform::x11 {

namespace {

constexpr std::uint32_t kWmStateNormal = 1;
constexpr std::uint32_t kWmStateIconic = 3;

std::string atom_name(Connection& c, std::uint32_t atom) {
  XcbReply r(xcb_get_atom_name_reply(c.raw(), xcb_get_atom_name(c.raw(), atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
}

std::vector<std::uint32_t> cardinal_property(Connection& c, std::uint32_t w, std::uint32_t property,
                                             std::uint32_t max_words = 16) {
  std::vector<std::uint32_t> out;
  if (property == XCB_ATOM_NONE) return out;
  xcb_connection_t* x = c.raw();
  XcbReply r(
      xcb_get_property_reply(x, xcb_get_property(x, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max_words), nullptr));
  if (!r || r->format != 32) return out;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  out.assign(v, v + xcb_get_property_value_length(r.p) / 4);
  return out;
}

// The window manager's atoms (WM_STATE, _NET_WM_STATE…, _NET_CLIENT_LIST_STACKING) are made, not
// looked up: a connection opened before the window manager started would otherwise keep "no such
// atom" for them and never see a managed window.
std::optional<std::uint32_t> wm_state(Connection& c, std::uint32_t w) {
  const auto v = cardinal_property(c, w, c.atom_made("WM_STATE"), 2);
  if (v.empty()) return std::nullopt;
  return v[0];
}

bool has_net_wm_state(Connection& c, std::uint32_t w, const char* state) {
  const std::uint32_t wanted = c.atom_made(state);
  for (auto a : cardinal_property(c, w, c.atom_made("_NET_WM_STATE"), 64))
    if (a == wanted) return true;
  return false;
}

void collect(Connection& c, std::uint32_t parent, int depth, const std::string& part,
             std::vector<std::pair<std::uint32_t, std::string>>& out) {
  xcb_connection_t* x = c.raw();
  XcbReply r(xcb_query_tree_reply(x, xcb_query_tree(x, parent), nullptr));
  if (!r) return;
  const xcb_window_t* kids = xcb_query_tree_children(r.p);
  const int n = xcb_query_tree_children_length(r.p);
  for (int i = 0; i < n; ++i) {
    std::string name = window_title(c, kids[i]);
    if (!name.empty() && name.find(part) != std::string::npos) out.emplace_back(kids[i], name);
    // A window manager puts the client window one or two levels below its frame.
    if (depth < 2) collect(c, kids[i], depth + 1, part, out);
  }
}

}  // namespace

WindowState window_state(Connection& c, std::uint32_t window) {
  if (c.broken()) return WindowState::Gone;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_get_window_attributes_reply(c.raw(), xcb_get_window_attributes(c.raw(), window), err.out()));
  if (!r) return WindowState::Gone;
  return r->map_state == XCB_MAP_STATE_VIEWABLE ? WindowState::Viewable : WindowState::Unmapped;
}

std::optional<std::pair<int, int>> window_size(Connection& c, std::uint32_t window) {
  if (c.broken()) return std::nullopt;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_get_geometry_reply(c.raw(), xcb_get_geometry(c.raw(), window), err.out()));
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->width, r->height};
}

std::optional<std::pair<int, int>> window_origin(Connection& c, std::uint32_t window) {
  if (c.broken()) return std::nullopt;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(
      xcb_translate_coordinates_reply(c.raw(), xcb_translate_coordinates(c.raw(), window, c.root(), 0, 0), err.out()));
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->dst_x, r->dst_y};
}

std::optional<std::vector<std::uint32_t>> client_windows_top_first(Connection& c) {
  const auto stacking = cardinal_property(c, c.root(), c.atom_made("_NET_CLIENT_LIST_STACKING"), 65536);
  if (!stacking.empty()) return std::vector<std::uint32_t>(stacking.rbegin(), stacking.rend());
  // No window manager list: the root's children, each or its first child carrying WM_STATE.
  xcb_connection_t* x = c.raw();
  XcbReply tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
  if (!tree) return std::nullopt;
  const auto* kids = xcb_query_tree_children(tree.p);
  const int count = xcb_query_tree_children_length(tree.p);
  std::vector<std::uint32_t> out;
  for (int i = count - 1; i >= 0; --i) {
    if (wm_state(c, kids[i])) {
      out.push_back(kids[i]);
      continue;
    }
    XcbReply sub(xcb_query_tree_reply(x, xcb_query_tree(x, kids[i]), nullptr));
    if (!sub) continue;
    const auto* inner = xcb_query_tree_children(sub.p);
    for (int k = xcb_query_tree_children_length(sub.p) - 1; k >= 0; --k) {
      if (wm_state(c, inner[k])) {
        out.push_back(inner[k]);
        break;
      }
    }
  }
  return out;
}

std::optional<std::uint32_t> window_owner_pid(Connection& c, std::uint32_t window) {
  xcb_connection_t* x = c.raw();
  if (c.has_res()) {
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply r(xcb_res_query_client_ids_reply(x, xcb_res_query_client_ids(x, 1, &client), nullptr));
    if (r) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
          return *xcb_res_client_id_value_value(it.data);
      }
    }
  }
  const auto pid = cardinal_property(c, window, c.atom("_NET_WM_PID"), 1);
  if (!pid.empty()) return pid[0];
  return std::nullopt;
}

std::string window_title(Connection& c, std::uint32_t window) {
  xcb_connection_t* x = c.raw();
  const std::uint32_t utf8 = c.atom("UTF8_STRING");
  for (std::uint32_t prop : {c.atom("_NET_WM_NAME"), static_cast<std::uint32_t>(XCB_ATOM_WM_NAME)}) {
    if (prop == XCB_ATOM_NONE) continue;
    XcbReply r(
        xcb_get_property_reply(x, xcb_get_property(x, 0, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!r || r->format != 8 || xcb_get_property_value_length(r.p) == 0) continue;
    std::string bytes(static_cast<const char*>(xcb_get_property_value(r.p)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
    if (r->type == utf8) return text::is_valid_utf8(bytes) ? bytes : std::string();
    if (r->type == XCB_ATOM_STRING) return text::to_utf8(bytes, "ISO-8859-1").value_or(std::string());
    // COMPOUND_TEXT (xclock -title "时钟" sets it) and other encodings of the older toolkits.
    return xlib_text_to_utf8(bytes, atom_name(c, r->type)).value_or(std::string());
  }
  return {};
}

bool window_shown(Connection& c, std::uint32_t window) {
  if (const auto state = wm_state(c, window)) return *state == kWmStateNormal || *state == kWmStateIconic;
  return window_state(c, window) == WindowState::Viewable;
}

bool window_minimised(Connection& c, std::uint32_t window) {
  const auto state = wm_state(c, window);
  if (state && *state == kWmStateIconic) return true;
  return has_net_wm_state(c, window, "_NET_WM_STATE_HIDDEN");
}

bool window_owned(Connection& c, std::uint32_t window) {
  const auto v = cardinal_property(c, window, XCB_ATOM_WM_TRANSIENT_FOR, 1);
  return !v.empty() && v[0] != 0;
}

bool window_is_tool_like(Connection& c, std::uint32_t window) {
  static const char* kToolTypes[] = {
      "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};
  for (auto t : cardinal_property(c, window, c.atom("_NET_WM_WINDOW_TYPE"), 32))
    for (const char* name : kToolTypes)
      if (t == c.atom(name)) return true;
  return has_net_wm_state(c, window, "_NET_WM_STATE_SKIP_TASKBAR");
}

std::uint32_t top_level_of(Connection& c, std::uint32_t window) {
  xcb_connection_t* x = c.raw();
  std::uint32_t current = window;
  for (int depth = 0; depth < 64; ++depth) {
    XcbReply tree(xcb_query_tree_reply(x, xcb_query_tree(x, current), nullptr));
    if (!tree) return 0;
    if (tree->parent == c.root() || tree->parent == XCB_WINDOW_NONE) return current;
    current = tree->parent;
  }
  return current;
}

std::optional<Rect> window_rect_on_root(Connection& c, std::uint32_t window) {
  const std::uint32_t top = top_level_of(c, window);
  if (!top) return std::nullopt;
  xcb_connection_t* x = c.raw();
  XcbReply geo(xcb_get_geometry_reply(x, xcb_get_geometry(x, top), nullptr));
  if (!geo) return std::nullopt;
  XcbReply tr(xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, top, c.root(), 0, 0), nullptr));
  if (!tr) return std::nullopt;
  return Rect{tr->dst_x, tr->dst_y, geo->width, geo->height};
}

std::optional<std::uint64_t> monitor_filled_by(Connection& c, std::uint32_t window) {
  if (window_minimised(c, window)) return std::nullopt;
  xcb_connection_t* x = c.raw();
  XcbReply geo(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
  XcbReply tr(xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, c.root(), 0, 0), nullptr));
  const auto monitors = list_monitors(c);
  if (!geo || !tr || !monitors) return std::nullopt;
  for (const auto& m : *monitors)
    if (m.x == tr->dst_x && m.y == tr->dst_y && m.width == geo->width && m.height == geo->height) return m.id;
  return std::nullopt;
}

std::optional<Icon> window_icon(Connection& c, std::uint32_t window) {
  const auto data = cardinal_property(c, window, c.atom("_NET_WM_ICON"), 1u << 20);
  std::optional<Icon> best;
  for (std::size_t i = 0; i + 2 <= data.size();) {
    const std::uint32_t iw = data[i], ih = data[i + 1];
    const std::size_t n = static_cast<std::size_t>(iw) * ih;
    if (iw == 0 || ih == 0 || iw > 1024 || ih > 1024 || i + 2 + n > data.size()) break;
    if (!best || static_cast<std::size_t>(iw) * ih > static_cast<std::size_t>(best->width) * best->height) {
      Icon icon{iw, ih, std::vector<std::uint8_t>(n * 4)};
      std::memcpy(icon.bgra.data(), &data[i + 2], n * 4);  // ARGB words: B, G, R, A in memory
      best = std::move(icon);
    }
    i += 2 + n;
  }
  return best;
}

std::vector<std::pair<std::uint32_t, std::string>> find_windows(Connection& c, const std::string& title_part) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  if (c.broken()) return out;
  collect(c, c.root(), 0, title_part, out);
  return out;
}

}  // namespace varo::platform::x11
