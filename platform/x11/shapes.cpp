#include "platform/x11/shapes.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <string>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

std::optional<std::uint32_t> cardinal(Connection& c, std::uint32_t window, const char* name) {
  const std::uint32_t atom = c.atom(name);
  if (atom == XCB_ATOM_NONE || c.broken()) return std::nullopt;
  xcb_connection_t* x = c.raw();
  XcbReply r(xcb_get_property_reply(x, xcb_get_property(x, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
}

bool has_shape(Connection& c) {
  if (c.broken()) return false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.raw(), &xcb_shape_id);
  return ext && ext->present;
}

}  // namespace

namespace {

// Whether a client owns the selection: how a desktop's managers announce themselves.
bool selection_owned(Connection& c, const char* name) {
  if (c.broken()) return false;
  const std::uint32_t sel = c.atom_made(name);
  if (sel == XCB_ATOM_NONE) return false;
  XcbReply r(xcb_get_selection_owner_reply(c.raw(), xcb_get_selection_owner(c.raw(), sel), nullptr));
  return r && r->owner != XCB_NONE;
}

}  // namespace

// The screen number is the one the connection was opened on; this library always uses screen 0.
bool compositor_running(Connection& c) { return selection_owned(c, "_NET_WM_CM_S0"); }

bool system_tray_running(Connection& c) { return selection_owned(c, "_NET_SYSTEM_TRAY_S0"); }

std::optional<std::uint8_t> window_depth(Connection& c, std::uint32_t window) {
  if (c.broken()) return std::nullopt;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_get_geometry_reply(c.raw(), xcb_get_geometry(c.raw(), window), err.out()));
  if (!r) return std::nullopt;
  return r->depth;
}

bool input_shape_empty(Connection& c, std::uint32_t window) {
  if (!has_shape(c)) return false;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_shape_get_rectangles_reply(c.raw(), xcb_shape_get_rectangles(c.raw(), window, XCB_SHAPE_SK_INPUT),
                                            err.out()));
  return r && r->rectangles_len == 0;
}

bool bounding_shaped(Connection& c, std::uint32_t window) {
  if (!has_shape(c)) return false;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_shape_query_extents_reply(c.raw(), xcb_shape_query_extents(c.raw(), window), err.out()));
  return r && r->bounding_shaped;
}

bool bounding_shape_painted(Connection& c, std::uint32_t window) {
  if (!has_shape(c)) return false;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_shape_query_extents_reply(c.raw(), xcb_shape_query_extents(c.raw(), window), err.out()));
  return r && r->bounding_shaped && r->bounding_shape_extents_width > 0 && r->bounding_shape_extents_height > 0;
}

bool set_input_passthrough(Connection& c, std::uint32_t window, bool on) {
  if (!c.has_xfixes() || c.broken()) return false;
  xcb_connection_t* x = c.raw();
  if (!on) {
    // No region: the input shape goes back to the window's bounding shape.
    auto ck = xcb_xfixes_set_window_shape_region_checked(x, window, XCB_SHAPE_SK_INPUT, 0, 0, XCB_NONE);
    XcbReply<xcb_generic_error_t> e(xcb_request_check(x, ck));
    return !e;
  }
  const xcb_xfixes_region_t region = xcb_generate_id(x);
  xcb_xfixes_create_region(x, region, 0, nullptr);
  auto ck = xcb_xfixes_set_window_shape_region_checked(x, window, XCB_SHAPE_SK_INPUT, 0, 0, region);
  XcbReply<xcb_generic_error_t> e(xcb_request_check(x, ck));
  xcb_xfixes_destroy_region(x, region);
  xcb_flush(x);
  return !e;
}

bool set_bounding_rectangles(Connection& c, std::uint32_t window, const std::vector<Rect>& rects) {
  if (!has_shape(c)) return false;
  std::vector<xcb_rectangle_t> xr;
  xr.reserve(rects.size());
  for (const auto& r : rects)
    xr.push_back(xcb_rectangle_t{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                 static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
  xcb_connection_t* x = c.raw();
  auto ck = xcb_shape_rectangles_checked(x, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window,
                                         0, 0, static_cast<std::uint32_t>(xr.size()), xr.data());
  XcbReply<xcb_generic_error_t> e(xcb_request_check(x, ck));
  return !e;
}

bool clear_bounding_shape(Connection& c, std::uint32_t window) {
  if (!c.has_xfixes() || c.broken()) return false;
  xcb_connection_t* x = c.raw();
  const xcb_xfixes_region_t region = xcb_generate_id(x);
  xcb_xfixes_create_region(x, region, 0, nullptr);
  auto ck = xcb_xfixes_set_window_shape_region_checked(x, window, XCB_SHAPE_SK_BOUNDING, 0, 0, region);
  XcbReply<xcb_generic_error_t> e(xcb_request_check(x, ck));
  xcb_xfixes_destroy_region(x, region);
  xcb_flush(x);
  return !e;
}

std::optional<std::uint32_t> window_desktop(Connection& c, std::uint32_t window) {
  return cardinal(c, window, "_NET_WM_DESKTOP");
}

std::optional<std::uint32_t> current_desktop(Connection& c) { return cardinal(c, c.root(), "_NET_CURRENT_DESKTOP"); }

}  // namespace varo::platform::x11
