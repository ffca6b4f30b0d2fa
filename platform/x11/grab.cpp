#include "platform/x11/grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/shapes.hpp"
#include "platform/x11/windows.hpp"
#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

std::string x_error(const char* what, const xcb_generic_error_t* err) {
  return std::string(what) + "（X 错误 " + std::to_string(err ? err->error_code : -1) + "）";
}

// A named pixmap, freed with the holder.
struct PixmapHolder {
  xcb_connection_t* conn;
  std::uint32_t id;
  ~PixmapHolder() { xcb_free_pixmap(conn, id); }
};

// The parts of `window` that viewable top-levels stacked above its top-level `top` cover, in the
// window's own coordinates.
std::vector<xcb_rectangle_t> covered_parts(Connection& c, std::uint32_t window, std::uint32_t top) {
  xcb_connection_t* x = c.raw();
  XcbReply geo(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
  XcbReply at(xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, c.root(), 0, 0), nullptr));
  XcbReply tree(xcb_query_tree_reply(x, xcb_query_tree(x, c.root()), nullptr));
  if (!geo || !at || !tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.p);
  const int n = xcb_query_tree_children_length(tree.p);
  int above = 0;  // children come bottom first
  while (above < n && kids[above] != top) ++above;
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_geometry_cookie_t> geos;
  for (int i = above + 1; i < n; ++i) {
    attrs.push_back(xcb_get_window_attributes(x, kids[i]));
    geos.push_back(xcb_get_geometry(x, kids[i]));
  }
  std::vector<xcb_rectangle_t> out;
  const std::int32_t wx = at->dst_x, wy = at->dst_y, wr = wx + geo->width, wb = wy + geo->height;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    XcbReply a(xcb_get_window_attributes_reply(x, attrs[i], nullptr));
    XcbReply g(xcb_get_geometry_reply(x, geos[i], nullptr));
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    const std::int32_t full = 2 * g->border_width;
    const std::int32_t l = std::max<std::int32_t>(wx, g->x), t = std::max<std::int32_t>(wy, g->y);
    const std::int32_t r = std::min<std::int32_t>(wr, g->x + g->width + full),
                       b = std::min<std::int32_t>(wb, g->y + g->height + full);
    if (r <= l || b <= t) continue;
    out.push_back(xcb_rectangle_t{static_cast<std::int16_t>(l - wx), static_cast<std::int16_t>(t - wy),
                                  static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)});
  }
  return out;
}

// How long a program gets to draw what another window covered before the first grab of it.
constexpr auto kRedrawWait = std::chrono::milliseconds(400);

// A window that starts being redirected gets an off-screen copy made from what the screen showed
// there, covering windows included, and its program is asked to draw the covered parts again.
// Runs `redirect` and waits, bounded, until DAMAGE has seen those parts drawn, so that the first
// grab holds the window's own contents. Under a compositing manager the window was redirected
// (and whole) already.
void redirect_awaiting_redraw(Connection& c, std::uint32_t window, std::uint32_t top,
                              const std::function<void()>& redirect) {
  if (c.broken() || !c.has_damage() || !c.has_xfixes() || compositor_running(c)) return redirect();
  const auto covered = covered_parts(c, window, top);
  if (covered.empty()) return redirect();
  xcb_connection_t* x = c.raw();
  const std::uint32_t pending = xcb_generate_id(x), drawn = xcb_generate_id(x), damage = xcb_generate_id(x);
  xcb_xfixes_create_region(x, pending, static_cast<std::uint32_t>(covered.size()), covered.data());
  xcb_xfixes_create_region(x, drawn, 0, nullptr);
  redirect();
  // Made after the redirection, so the server's own filling of the exposed parts is not counted;
  // a new damage object starts out with the whole window as damaged, which is let go at once.
  xcb_damage_create(x, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_damage_subtract(x, damage, XCB_NONE, XCB_NONE);
  const auto until = std::chrono::steady_clock::now() + kRedrawWait;
  while (!c.broken()) {
    xcb_damage_subtract(x, damage, XCB_NONE, drawn);
    xcb_xfixes_subtract_region(x, pending, drawn, pending);
    XcbReply left(xcb_xfixes_fetch_region_reply(x, xcb_xfixes_fetch_region(x, pending), nullptr));
    if (!left || xcb_xfixes_fetch_region_rectangles_length(left.p) == 0) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  if (c.broken()) return;
  xcb_damage_destroy(x, damage);
  xcb_xfixes_destroy_region(x, pending);
  xcb_xfixes_destroy_region(x, drawn);
  // The notices of that damage are of no use to anyone reading this connection's events.
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(x)) std::free(e);
}

}  // namespace

// Shared-memory segments attached to the server, handed out one per grab and returned when the
// grab's last user lets go (on any thread). Only the grabber's own thread attaches or detaches;
// a set that outlives its grabber just unmaps what comes back.
class Grabber::Segments {
 public:
  struct Segment {
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    std::uint32_t xid = 0;
  };
  ~Segments() {
    for (const auto& s : free_) ::shmdt(s.addr);
  }
  void give(const Segment& s) {
    std::lock_guard lock(mutex_);
    free_.push_back(s);
  }
  // A free segment of at least `size` bytes. Segments too small for the current grabs, or far
  // too large, and any beyond a few kept, are let go here, where the connection is ours.
  std::optional<Segment> take(xcb_connection_t* conn, std::size_t size) {
    std::optional<Segment> found;
    std::vector<Segment> drop;
    {
      std::lock_guard lock(mutex_);
      std::vector<Segment> keep;
      for (const auto& s : free_) {
        if (!found && s.size >= size && s.size <= 2 * size) found = s;
        else if (s.size < size || s.size > 2 * size || keep.size() >= kKept) drop.push_back(s);
        else keep.push_back(s);
      }
      free_ = std::move(keep);
    }
    for (const auto& s : drop) detach(conn, s);
    return found;
  }
  void detach_free(xcb_connection_t* conn) {
    std::lock_guard lock(mutex_);
    for (const auto& s : free_) detach(conn, s);
    free_.clear();
  }

 private:
  static void detach(xcb_connection_t* conn, const Segment& s) {
    xcb_shm_detach(conn, s.xid);
    ::shmdt(s.addr);
  }
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<Segment> free_;
};

bool same_pixels(const GrabbedPixels& a, const GrabbedPixels& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const std::size_t row = static_cast<std::size_t>(a.width) * 4;
  if (a.stride == b.stride && a.stride == row) return std::memcmp(a.data, b.data, row * a.height) == 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.data + static_cast<std::size_t>(y) * a.stride, b.data + static_cast<std::size_t>(y) * b.stride,
                    row) != 0)
      return false;
  return true;
}

Grabber::Grabber(std::shared_ptr<Connection> c) : conn_(std::move(c)), segments_(std::make_shared<Segments>()) {}

Grabber::~Grabber() {
  if (!conn_->broken()) {
    segments_->detach_free(conn_->raw());
    xcb_flush(conn_->raw());
  }
}

std::optional<GrabbedPixels> Grabber::shm_grab(std::uint32_t drawable, std::int16_t x, std::int16_t y, std::uint16_t w,
                                               std::uint16_t h) {
  xcb_connection_t* c = conn_->raw();
  const std::size_t need = static_cast<std::size_t>(w) * h * 4;
  auto segment = segments_->take(c, need);
  if (!segment) {
    const int id = ::shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) {
      shm_failed_ = true;
      return std::nullopt;
    }
    void* addr = ::shmat(id, nullptr, 0);
    // Marked for removal at once: the segment goes away with the last user, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) {
      shm_failed_ = true;
      return std::nullopt;
    }
    const std::uint32_t xid = xcb_generate_id(c);
    XcbReply err(xcb_request_check(c, xcb_shm_attach_checked(c, xid, static_cast<std::uint32_t>(id), 0)));
    if (err) {
      ::shmdt(addr);
      shm_failed_ = true;  // e.g. a server on another host
      return std::nullopt;
    }
    segment = Segments::Segment{static_cast<std::uint8_t*>(addr), need, xid};
  }
  // From here the segment goes back to the set with the last copy of the owner, also on the
  // failure paths below.
  std::shared_ptr<void> owner(segment->addr, [set = segments_, s = *segment](void*) { set->give(s); });
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(xcb_shm_get_image_reply(
      c, xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->xid, 0), err.out()));
  if (!r || !conn_->pixels_usable(r->depth)) return std::nullopt;
  return GrabbedPixels{w, h, static_cast<std::uint32_t>(w) * 4, segment->addr, std::move(owner)};
}

Result<GrabbedPixels> Grabber::grab(std::uint32_t drawable, std::int32_t x, std::int32_t y, std::uint32_t width,
                                    std::uint32_t height) {
  if (conn_->broken()) return fail(kConnectionLost);
  if (width == 0 || height == 0) return fail("截取区域为空");
  const auto sx = static_cast<std::int16_t>(x), sy = static_cast<std::int16_t>(y);
  const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  if (conn_->has_shm() && !shm_failed_)
    if (auto pixels = shm_grab(drawable, sx, sy, w, h)) return std::move(*pixels);
  if (conn_->broken()) return fail(kConnectionLost);
  // Plain GetImage: the reply itself holds the pixels.
  xcb_connection_t* c = conn_->raw();
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, sx, sy, w, h, ~0u), err.out()));
  if (!r) return fail(x_error("截图失败", err.p));
  if (!conn_->pixels_usable(r->depth)) return fail("截图的像素格式不受支持");
  if (static_cast<std::size_t>(xcb_get_image_data_length(r.p)) < static_cast<std::size_t>(w) * h * 4)
    return fail("截图数据不完整");
  std::uint8_t* data = xcb_get_image_data(r.p);
  return GrabbedPixels{w, h, static_cast<std::uint32_t>(w) * 4, data, std::shared_ptr<void>(r.release(), std::free)};
}

Result<GrabbedPixels> Grabber::grab_root_area(const Rect& area) {
  // Clip to the screen: the server refuses areas outside the root.
  const std::int32_t x0 = std::max(0, area.x), y0 = std::max(0, area.y);
  const std::int32_t x1 = std::min<std::int64_t>(conn_->screen_width(), static_cast<std::int64_t>(area.x) + area.width);
  const std::int32_t y1 =
      std::min<std::int64_t>(conn_->screen_height(), static_cast<std::int64_t>(area.y) + area.height);
  if (x1 <= x0 || y1 <= y0) return fail("截取区域为空");
  const auto w = static_cast<std::uint32_t>(x1 - x0), h = static_cast<std::uint32_t>(y1 - y0);
  auto grab_result = grab(conn_->root(), x0, y0, w, h);
  if (!grab_result) return grab_result;
  if (x0 == area.x && y0 == area.y && w == area.width && h == area.height) return grab_result;
  // Place the visible part into a black picture of the asked size.
  const std::uint32_t stride = area.width * 4;
  auto full = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride) * area.height, 0);
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(full->data() + static_cast<std::size_t>(y0 - area.y + static_cast<std::int32_t>(row)) * stride +
                    static_cast<std::size_t>(x0 - area.x) * 4,
                grab_result->data + static_cast<std::size_t>(row) * grab_result->stride,
                static_cast<std::size_t>(w) * 4);
  std::uint8_t* data = full->data();
  return GrabbedPixels{area.width, area.height, stride, data, std::move(full)};
}

Result<GrabbedPixels> Grabber::grab_window(std::uint32_t window) {
  if (!conn_->has_composite()) return fail("X 显示服务器不支持 Composite 扩展，无法采集窗口");
  const std::uint32_t top = top_level_of(*conn_, window);
  if (!top) return fail("目标窗口不存在或已关闭");
  if (conn_->top_levels_redirected()) conn_->redirect_top_levels();
  else redirect_awaiting_redraw(*conn_, top, top, [this] { conn_->redirect_top_levels(); });
  xcb_connection_t* c = conn_->raw();
  XcbReply geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
  if (!geo || geo->width == 0 || geo->height == 0) return fail("目标窗口不存在或已关闭");
  const std::uint32_t id = xcb_generate_id(c);
  XcbReply err(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, id)));
  if (err) return fail(x_error("取窗口离屏缓冲失败", err.p));
  PixmapHolder pixmap{c, id};
  return grab(pixmap.id, 0, 0, geo->width, geo->height);
}

Result<GrabbedPixels> Grabber::grab_window_on_screen(std::uint32_t window) {
  const auto rect = window_rect_on_root(*conn_, window);
  if (!rect || rect->width == 0 || rect->height == 0) return fail("目标窗口不存在或已关闭");
  return grab_root_area(*rect);
}

Result<GrabbedPixels> Grabber::grab_window_contents(std::uint32_t window) {
  if (conn_->has_composite()) return grab_window(window);
  return grab_window_on_screen(window);
}

Result<std::unique_ptr<WindowPixmap>> WindowPixmap::open(std::shared_ptr<Connection> c, std::uint32_t window) {
  if (!c->has_composite()) return fail("X 显示服务器不支持 Composite 扩展，无法采集窗口");
  xcb_connection_t* x = c->raw();
  XcbReply<xcb_generic_error_t> err;
  redirect_awaiting_redraw(*c, window, top_level_of(*c, window), [&] {
    err.p = xcb_request_check(x, xcb_composite_redirect_window_checked(x, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  });
  // BadAccess: another client (a compositing manager) already redirects it; its pixmap is usable.
  if (err && err->error_code != XCB_ACCESS) return fail(x_error("窗口无法重定向到离屏缓冲", err.p));
  std::unique_ptr<WindowPixmap> w(new WindowPixmap());
  w->conn_ = std::move(c);
  w->window_ = window;
  VARO_TRY(w->refresh());
  return w;
}

Result<std::uint32_t> WindowPixmap::refresh() {
  xcb_connection_t* x = conn_->raw();
  if (pixmap_) xcb_free_pixmap(x, pixmap_);
  pixmap_ = 0;
  const std::uint32_t id = xcb_generate_id(x);
  XcbReply err(xcb_request_check(x, xcb_composite_name_window_pixmap_checked(x, window_, id)));
  if (err) return fail(x_error("取窗口离屏缓冲失败", err.p));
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

std::optional<CursorImage> cursor_image(Connection& c, bool with_pixels) { return CursorRequest(c).take(with_pixels); }

CursorRequest::CursorRequest(Connection& c) : conn_(c) {
  if (!c.has_xfixes() || c.broken()) return;
  sequence_ = xcb_xfixes_get_cursor_image(c.raw()).sequence;
  pending_ = true;
}

CursorRequest::~CursorRequest() {
  if (pending_ && !conn_.broken()) xcb_discard_reply(conn_.raw(), sequence_);
}

std::optional<CursorImage> CursorRequest::take(bool with_pixels) {
  if (!pending_) return std::nullopt;
  pending_ = false;
  if (conn_.broken()) return std::nullopt;
  XcbReply<xcb_generic_error_t> err;
  XcbReply r(
      xcb_xfixes_get_cursor_image_reply(conn_.raw(), xcb_xfixes_get_cursor_image_cookie_t{sequence_}, err.out()));
  if (!r) return std::nullopt;
  CursorImage ci;
  ci.x = r->x;
  ci.y = r->y;
  ci.width = r->width;
  ci.height = r->height;
  ci.xhot = r->xhot;
  ci.yhot = r->yhot;
  ci.serial = r->cursor_serial;
  if (with_pixels) {
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.p);
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
    if (px && n > 0) ci.argb.assign(px, px + n);
  }
  return ci;
}

void draw_cursor(GrabbedPixels& image, const CursorImage& cursor, std::int32_t origin_x, std::int32_t origin_y) {
  const std::int32_t left = cursor.x - cursor.xhot - origin_x, top = cursor.y - cursor.yhot - origin_y;
  const auto cw = static_cast<std::int32_t>(cursor.width), ch = static_cast<std::int32_t>(cursor.height);
  if (cursor.argb.size() < static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch)) return;
  for (std::int32_t cy = 0; cy < ch; ++cy) {
    const std::int32_t y = top + cy;
    if (y < 0 || y >= static_cast<std::int32_t>(image.height)) continue;
    for (std::int32_t cx = 0; cx < cw; ++cx) {
      const std::int32_t x = left + cx;
      if (x < 0 || x >= static_cast<std::int32_t>(image.width)) continue;
      const std::uint32_t p = cursor.argb[static_cast<std::size_t>(cy) * cw + cx];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      auto* d = image.data + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t s = (p >> (8 * k)) & 0xFF;  // premultiplied
        d[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + d[k] * (255 - a) / 255));
      }
    }
  }
}

std::unique_ptr<ScreenDamage> ScreenDamage::watch(std::shared_ptr<Connection> c) {
  if (!c->has_damage() || c->broken()) return nullptr;
  xcb_connection_t* x = c->raw();
  const std::uint32_t damage = xcb_generate_id(x);
  // Non-empty level: one event when the damaged region stops being empty, none again until it
  // is cleared, however much is drawn meanwhile.
  XcbReply err(
      xcb_request_check(x, xcb_damage_create_checked(x, damage, c->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
  if (err) return nullptr;
  std::unique_ptr<ScreenDamage> d(new ScreenDamage());
  d->conn_ = std::move(c);
  d->damage_ = damage;
  return d;
}

ScreenDamage::~ScreenDamage() {
  if (conn_->broken()) return;
  xcb_damage_destroy(conn_->raw(), damage_);
  xcb_flush(conn_->raw());
}

bool ScreenDamage::changed() {
  xcb_connection_t* x = conn_->raw();
  bool changed = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(x)) {
    XcbReply event(e);
    if ((e->response_type & 0x7F) == conn_->damage_event_base() + XCB_DAMAGE_NOTIFY) changed = true;
  }
  if (conn_->broken()) return true;
  if (changed) {
    // Cleared before the caller grabs: what is drawn from here on raises a new event.
    xcb_damage_subtract(x, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(x);
  }
  return changed;
}

}  // namespace varo::platform::x11
