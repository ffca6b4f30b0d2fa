#include "platform/x11/x11_capture.hpp"

#include "platform/x11/xcb_reply.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace varo::platform::x11 {

namespace {

template <class R>
using Reply = XcbReply<R>;

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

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
    return std::unexpected("无法连接 X 显示服务器（" + (display.empty() ? std::string(env ? env : "未设置 DISPLAY") : display) + "）");
  }
  std::shared_ptr<Connection> conn(new Connection());
  conn->conn_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(std::string("X 显示服务器没有可用的屏幕"));
  conn->root_ = it.data->root;
  conn->visual_ = it.data->root_visual;
  conn->depth_ = it.data->root_depth;
  conn->width_ = it.data->width_in_pixels;
  conn->height_ = it.data->height_in_pixels;
  if (extension_present(c, &xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> r(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    conn->shm_ = static_cast<bool>(r);
  }
  if (extension_present(c, &xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> r(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    conn->composite_ = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (extension_present(c, &xcb_xfixes_id)) {
    Reply<xcb_xfixes_query_version_reply_t> r(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    conn->xfixes_ = static_cast<bool>(r);
  }
  // RandR must be told which version we speak before monitors can be listed.
  if (extension_present(c, &xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> r(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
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

Result<std::vector<Monitor>> list_monitors(Connection& c) {
  if (c.broken()) return std::unexpected(std::string("与 X 显示服务器的连接已断开"));
  std::vector<Monitor> out;
  xcb_connection_t* x = c.raw();
  if (extension_present(x, &xcb_randr_id)) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, c.root(), 1), &err));
    std::free(err);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.name = atom_name(x, it.data->name);
        m.x = it.data->x;
        m.y = it.data->y;
        m.width = it.data->width;
        m.height = it.data->height;
        m.primary = it.data->primary != 0;
        out.push_back(std::move(m));
      }
    }
  }
  if (out.empty()) out.push_back(Monitor{"screen", 0, 0, c.screen_width(), c.screen_height(), true});
  return out;
}

Grabber::Grabber(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

Grabber::~Grabber() { release_segment(); }

void Grabber::release_segment() {
  if (seg_ && conn_ && !conn_->broken()) {
    xcb_shm_detach(conn_->raw(), seg_);
    xcb_flush(conn_->raw());
  }
  if (addr_) ::shmdt(addr_);
  seg_ = 0;
  addr_ = nullptr;
  shmid_ = -1;
  size_ = 0;
}

bool Grabber::ensure_segment(std::size_t bytes) {
  if (addr_ && size_ >= bytes) return true;
  release_segment();
  int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* a = ::shmat(id, nullptr, 0);
  // Marked for removal at once: it disappears with the last detach, even if we crash.
  ::shmctl(id, IPC_RMID, nullptr);
  if (a == reinterpret_cast<void*>(-1)) return false;
  xcb_connection_t* x = conn_->raw();
  std::uint32_t seg = xcb_generate_id(x);
  xcb_generic_error_t* err = xcb_request_check(x, xcb_shm_attach_checked(x, seg, static_cast<std::uint32_t>(id), 0));
  if (err) {
    std::free(err);
    ::shmdt(a);
    return false;
  }
  shmid_ = id;
  seg_ = seg;
  addr_ = static_cast<std::uint8_t*>(a);
  size_ = bytes;
  return true;
}

Result<Image> Grabber::grab(std::uint32_t drawable, int x, int y, int width, int height) {
  if (conn_->broken()) return std::unexpected(std::string("与 X 显示服务器的连接已断开"));
  if (width <= 0 || height <= 0) return std::unexpected(std::string("截取区域为空"));
  xcb_connection_t* c = conn_->raw();
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (conn_->has_shm() && !shm_failed_) {
    if (ensure_segment(bytes)) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          &err));
      if (r) return Image{addr_, width, height, width * 4};
      int code = err ? err->error_code : -1;
      std::free(err);
      if (conn_->broken()) return std::unexpected(std::string("与 X 显示服务器的连接已断开"));
      return std::unexpected("共享内存截图失败（X 错误 " + std::to_string(code) + "）");
    }
    shm_failed_ = true;
  }
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
      &err));
  if (!r) {
    int code = err ? err->error_code : -1;
    std::free(err);
    return std::unexpected("截图失败（X 错误 " + std::to_string(code) + "）");
  }
  int len = xcb_get_image_data_length(r.p);
  if (static_cast<std::size_t>(len) < bytes) return std::unexpected(std::string("截图数据不完整"));
  fallback_.assign(xcb_get_image_data(r.p), xcb_get_image_data(r.p) + bytes);
  return Image{fallback_.data(), width, height, width * 4};
}

WindowState window_state(Connection& c, std::uint32_t window) {
  if (c.broken()) return WindowState::Gone;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(c.raw(), xcb_get_window_attributes(c.raw(), window), &err));
  std::free(err);
  if (!r) return WindowState::Gone;
  return r->map_state == XCB_MAP_STATE_VIEWABLE ? WindowState::Viewable : WindowState::Unmapped;
}

std::optional<std::pair<int, int>> window_size(Connection& c, std::uint32_t window) {
  if (c.broken()) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_geometry_reply_t> r(xcb_get_geometry_reply(c.raw(), xcb_get_geometry(c.raw(), window), &err));
  std::free(err);
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->width, r->height};
}

std::optional<std::pair<int, int>> window_origin(Connection& c, std::uint32_t window) {
  if (c.broken()) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_translate_coordinates_reply_t> r(xcb_translate_coordinates_reply(
      c.raw(), xcb_translate_coordinates(c.raw(), window, c.root(), 0, 0), &err));
  std::free(err);
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->dst_x, r->dst_y};
}

Result<std::unique_ptr<WindowPixmap>> WindowPixmap::open(std::shared_ptr<Connection> c, std::uint32_t window) {
  if (!c->has_composite()) return std::unexpected(std::string("X 显示服务器不支持 Composite 扩展，无法采集窗口"));
  xcb_connection_t* x = c->raw();
  xcb_generic_error_t* err =
      xcb_request_check(x, xcb_composite_redirect_window_checked(x, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (err) {
    int code = err->error_code;
    std::free(err);
    // BadAccess: another client (a compositing manager) already redirects it; its pixmap is usable.
    if (code != XCB_ACCESS) return std::unexpected("窗口无法重定向到离屏缓冲（X 错误 " + std::to_string(code) + "）");
  }
  std::unique_ptr<WindowPixmap> w(new WindowPixmap());
  w->conn_ = std::move(c);
  w->window_ = window;
  auto p = w->refresh();
  if (!p) return std::unexpected(p.error());
  return w;
}

Result<std::uint32_t> WindowPixmap::refresh() {
  xcb_connection_t* x = conn_->raw();
  if (pixmap_) xcb_free_pixmap(x, pixmap_);
  pixmap_ = 0;
  std::uint32_t id = xcb_generate_id(x);
  xcb_generic_error_t* err = xcb_request_check(x, xcb_composite_name_window_pixmap_checked(x, window_, id));
  if (err) {
    int code = err->error_code;
    std::free(err);
    return std::unexpected("取窗口离屏缓冲失败（X 错误 " + std::to_string(code) + "）");
  }
  pixmap_ = id;
  return id;
}

WindowPixmap::~WindowPixmap() {
  if (!conn_ || conn_->broken()) return;
  xcb_connection_t* x = conn_->raw();
  if (pixmap_) xcb_free_pixmap(x, pixmap_);
  xcb_composite_unredirect_window(x, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(x);
}

std::optional<CursorImage> cursor_image(Connection& c) {
  if (!c.has_xfixes() || c.broken()) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c.raw(), xcb_xfixes_get_cursor_image(c.raw()), &err));
  std::free(err);
  if (!r) return std::nullopt;
  CursorImage ci;
  ci.x = r->x;
  ci.y = r->y;
  ci.width = r->width;
  ci.height = r->height;
  ci.xhot = r->xhot;
  ci.yhot = r->yhot;
  ci.serial = r->cursor_serial;
  const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.p);
  int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
  if (px && n > 0) ci.argb.assign(px, px + n);
  return ci;
}

std::optional<std::pair<int, int>> pointer_position(Connection& c) {
  if (c.broken()) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c.raw(), xcb_query_pointer(c.raw(), c.root()), nullptr));
  if (!r) return std::nullopt;
  return std::pair<int, int>{r->root_x, r->root_y};
}

namespace {

std::string window_name(xcb_connection_t* x, std::uint32_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  const std::pair<xcb_atom_t, xcb_atom_t> props[] = {{net_wm_name, utf8},
                                                     {static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME), static_cast<xcb_atom_t>(XCB_ATOM_ANY)}};
  for (auto [prop, type] : props) {
    if (prop == XCB_ATOM_NONE) continue;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(x, xcb_get_property(x, 0, w, prop, type, 0, 1024), nullptr));
    if (r && xcb_get_property_value_length(r.p) > 0)
      return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                         static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  }
  return {};
}

void collect(xcb_connection_t* x, std::uint32_t parent, int depth, const std::string& part, xcb_atom_t a1,
             xcb_atom_t a2, std::vector<std::pair<std::uint32_t, std::string>>& out) {
  Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(x, xcb_query_tree(x, parent), nullptr));
  if (!r) return;
  const xcb_window_t* kids = xcb_query_tree_children(r.p);
  int n = xcb_query_tree_children_length(r.p);
  for (int i = 0; i < n; ++i) {
    std::string name = window_name(x, kids[i], a1, a2);
    if (!name.empty() && name.find(part) != std::string::npos) out.emplace_back(kids[i], name);
    // A window manager puts the client window one or two levels below its frame.
    if (depth < 2) collect(x, kids[i], depth + 1, part, a1, a2, out);
  }
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> find_windows(Connection& c, const std::string& title_part) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  if (c.broken()) return out;
  collect(c.raw(), c.root(), 0, title_part, intern(c.raw(), "_NET_WM_NAME"), intern(c.raw(), "UTF8_STRING"), out);
  return out;
}

}  // namespace varo::platform::x11
