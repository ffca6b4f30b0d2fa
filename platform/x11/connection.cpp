#include "platform/x11/connection.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r && r->present;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open(const std::string& display) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    const char* env = std::getenv("DISPLAY");
    return fail("无法连接 X 显示服务器（" + (display.empty() ? std::string(env ? env : "未设置 DISPLAY") : display) +
                "）");
  }
  std::shared_ptr<Connection> conn(new Connection());
  conn->conn_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("X 显示服务器没有可用的屏幕");
  conn->root_ = it.data->root;
  conn->visual_ = it.data->root_visual;
  conn->depth_ = it.data->root_depth;
  conn->width_ = it.data->width_in_pixels;
  conn->height_ = it.data->height_in_pixels;
  if (extension_present(c, &xcb_shm_id)) {
    XcbReply r(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    conn->shm_ = static_cast<bool>(r);
  }
  if (extension_present(c, &xcb_composite_id)) {
    XcbReply r(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    conn->composite_ = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (extension_present(c, &xcb_xfixes_id)) {
    XcbReply r(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    conn->xfixes_ = r && r->major_version >= 1;
  }
  // RandR must be told which version we speak before monitors can be listed.
  if (extension_present(c, &xcb_randr_id)) {
    XcbReply r(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    conn->randr_ = r && (r->major_version > 1 || r->minor_version >= 5);
  }
  if (extension_present(c, &xcb_res_id)) {
    XcbReply r(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    conn->res_ = r && (r->server_major > 1 || r->server_minor >= 2);
  }
  if (conn->xfixes_ && extension_present(c, &xcb_damage_id)) {
    XcbReply r(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    conn->damage_ = static_cast<bool>(r);
    conn->damage_event_base_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  }
  return conn;
}

Connection::~Connection() {
  if (conn_) xcb_disconnect(conn_);
}

std::string Connection::vendor() const {
  const xcb_setup_t* s = xcb_get_setup(conn_);
  return std::string(xcb_setup_vendor(s), static_cast<std::size_t>(xcb_setup_vendor_length(s)));
}

bool Connection::broken() const { return xcb_connection_has_error(conn_) != 0; }

std::uint32_t Connection::atom(const char* name) {
  if (auto it = atoms_.find(std::string_view(name)); it != atoms_.end()) return it->second;
  XcbReply r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  const std::uint32_t value = r ? r->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
  atoms_.emplace(name, value);
  return value;
}

std::uint32_t Connection::atom_made(const char* name) {
  if (auto it = atoms_.find(std::string_view(name)); it != atoms_.end() && it->second != XCB_ATOM_NONE)
    return it->second;
  XcbReply r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  const std::uint32_t value = r ? r->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
  atoms_.insert_or_assign(name, value);
  return value;
}

bool Connection::pixels_usable(std::uint8_t depth) const {
  if (depth != 24 && depth != 32) return false;
  const auto* setup = xcb_get_setup(conn_);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  int bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bpp = it.data->bits_per_pixel;
  return bpp == 32;
}

bool Connection::redirect_top_levels() {
  if (!composite_) return false;
  if (!redirected_) {
    xcb_composite_redirect_subwindows(conn_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = true;
  }
  return true;
}

std::uint64_t Connection::requests_sent() {
  if (broken()) return 0;
  return xcb_no_operation(conn_).sequence;
}

}  // namespace varo::platform::x11
