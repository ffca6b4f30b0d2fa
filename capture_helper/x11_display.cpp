#include "capture_helper/x11_display.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture_helper/text.hpp"
#include "platform/x11/xcb_reply.hpp"

namespace lumo::capture {
namespace {

template <typename T>
using Reply = varo::platform::x11::XcbReply<T>;

constexpr std::uint32_t kWmStateNormal = 1;
constexpr std::uint32_t kWmStateIconic = 3;

}  // namespace

// Shared-memory segments attached to the server, handed out one per grab and returned
// when the grab's last user lets go (on any thread). Only the display's own thread
// attaches or detaches; a set that outlives its display just unmaps what comes back.
class X11Display::ShmSegments {
 public:
  struct Segment {
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
    std::uint32_t xid = 0;
  };
  ~ShmSegments() {
    for (const auto& s : free_) ::shmdt(s.addr);
  }
  void Give(const Segment& s) {
    std::lock_guard lock(mutex_);
    free_.push_back(s);
  }
  // A free segment of at least `size` bytes. Segments too small for the current grabs, or
  // far too large, and any beyond a few kept, are let go here, where the connection is ours.
  std::optional<Segment> Take(xcb_connection_t* conn, std::size_t size) {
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
    for (const auto& s : drop) Detach(conn, s);
    return found;
  }
  void DetachFree(xcb_connection_t* conn) {
    std::lock_guard lock(mutex_);
    for (const auto& s : free_) Detach(conn, s);
    free_.clear();
  }

 private:
  static void Detach(xcb_connection_t* conn, const Segment& s) {
    xcb_shm_detach(conn, s.xid);
    ::shmdt(s.addr);
  }
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<Segment> free_;
};

std::unique_ptr<X11Display> X11Display::Open() {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return nullptr;
  }
  std::unique_ptr<X11Display> d(new X11Display());
  d->segments_ = std::make_shared<ShmSegments>();
  d->conn_ = conn;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  d->screen_ = it.data;
  d->root_ = it.data->root;

  if (xcb_get_extension_data(conn, &xcb_randr_id)->present) {
    Reply r(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    d->randr_ = r && (r->major_version > 1 || r->minor_version >= 5);
  }
  if (xcb_get_extension_data(conn, &xcb_res_id)->present) {
    Reply r(xcb_res_query_version_reply(conn, xcb_res_query_version(conn, 1, 2), nullptr));
    d->res_ = r && (r->server_major > 1 || r->server_minor >= 2);
  }
  if (xcb_get_extension_data(conn, &xcb_composite_id)->present) {
    Reply r(xcb_composite_query_version_reply(conn, xcb_composite_query_version(conn, 0, 4), nullptr));
    d->composite_ = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (xcb_get_extension_data(conn, &xcb_shm_id)->present) {
    Reply r(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
    d->shm_ = static_cast<bool>(r);
  }
  if (xcb_get_extension_data(conn, &xcb_xfixes_id)->present) {
    Reply r(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
    d->xfixes_ = r && r->major_version >= 1;
  }
  if (d->xfixes_ && xcb_get_extension_data(conn, &xcb_damage_id)->present) {
    Reply r(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
    d->damage_ext_ = static_cast<bool>(r);
    d->damage_event_base_ = xcb_get_extension_data(conn, &xcb_damage_id)->first_event;
  }
  return d;
}

X11Display::~X11Display() {
  if (damage_) xcb_damage_destroy(conn_, damage_);
  if (conn_) segments_->DetachFree(conn_);
  if (conn_) xcb_disconnect(conn_);
}

xcb_atom_t X11Display::Atom(const char* name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  Reply r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  atoms_[name] = atom;
  return atom;
}

std::vector<std::uint32_t> X11Display::CardinalProperty(xcb_window_t w, xcb_atom_t property,
                                                        std::uint32_t max_words) {
  std::vector<std::uint32_t> out;
  if (property == XCB_ATOM_NONE) return out;
  Reply r(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max_words), nullptr));
  if (!r || r->format != 32) return out;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
  out.assign(v, v + xcb_get_property_value_length(r.p) / 4);
  return out;
}

std::optional<std::vector<MonitorInfo>> X11Display::Monitors() { return ReadMonitors(true); }

std::optional<std::vector<MonitorInfo>> X11Display::ReadMonitors(bool with_names) {
  std::vector<MonitorInfo> out;
  if (randr_) {
    Reply r(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (!r) return std::nullopt;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem; xcb_randr_monitor_info_next(&it)) {
      MonitorInfo m;
      m.id = it.data->name;
      Reply name(with_names ? xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, it.data->name), nullptr)
                            : nullptr);
      if (name) m.name.assign(xcb_get_atom_name_name(name.p), xcb_get_atom_name_name_length(name.p));
      m.primary = it.data->primary;
      m.x = it.data->x;
      m.y = it.data->y;
      m.width = it.data->width;
      m.height = it.data->height;
      out.push_back(std::move(m));
    }
  }
  if (out.empty()) {
    // A server without monitor information shows one screen: the root window.
    MonitorInfo m;
    m.id = root_;
    m.name = "screen";
    m.primary = true;
    m.width = screen_->width_in_pixels;
    m.height = screen_->height_in_pixels;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<MonitorInfo> X11Display::FindMonitor(std::uint64_t id) {
  auto monitors = ReadMonitors(false);
  if (!monitors) return std::nullopt;
  for (auto& m : *monitors)
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<std::uint32_t> X11Display::WmState(xcb_window_t w) {
  const auto v = CardinalProperty(w, Atom("WM_STATE"), 2);
  if (v.empty()) return std::nullopt;
  return v[0];
}

std::optional<std::vector<xcb_window_t>> X11Display::ClientWindowsTopFirst() {
  const auto stacking = CardinalProperty(root_, Atom("_NET_CLIENT_LIST_STACKING"), 65536);
  if (!stacking.empty()) return std::vector<xcb_window_t>(stacking.rbegin(), stacking.rend());
  // No window manager list: the root's children, each or its first child carrying WM_STATE.
  Reply tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
  if (!tree) return std::nullopt;
  const auto* kids = xcb_query_tree_children(tree.p);
  const int count = xcb_query_tree_children_length(tree.p);
  std::vector<xcb_window_t> out;
  for (int i = count - 1; i >= 0; --i) {
    if (WmState(kids[i])) {
      out.push_back(kids[i]);
      continue;
    }
    Reply sub(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, kids[i]), nullptr));
    if (!sub) continue;
    const auto* inner = xcb_query_tree_children(sub.p);
    for (int k = xcb_query_tree_children_length(sub.p) - 1; k >= 0; --k) {
      if (WmState(inner[k])) {
        out.push_back(inner[k]);
        break;
      }
    }
  }
  return out;
}

bool X11Display::WindowExists(xcb_window_t w) {
  if (w == 0) return false;
  Reply r(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
  return static_cast<bool>(r);
}

std::optional<std::uint32_t> X11Display::WindowOwnerPid(xcb_window_t w) {
  if (res_) {
    xcb_res_client_id_spec_t client{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply r(xcb_res_query_client_ids_reply(conn_, xcb_res_query_client_ids(conn_, 1, &client), nullptr));
    if (r) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
          return *xcb_res_client_id_value_value(it.data);
      }
    }
  }
  const auto pid = CardinalProperty(w, Atom("_NET_WM_PID"), 1);
  if (!pid.empty()) return pid[0];
  return std::nullopt;
}

std::string X11Display::WindowTitle(xcb_window_t w) {
  const xcb_atom_t utf8 = Atom("UTF8_STRING");
  for (xcb_atom_t prop : {Atom("_NET_WM_NAME"), static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
    if (prop == XCB_ATOM_NONE) continue;
    Reply r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!r || r->format != 8 || xcb_get_property_value_length(r.p) == 0) continue;
    std::string text(static_cast<const char*>(xcb_get_property_value(r.p)), xcb_get_property_value_length(r.p));
    if (r->type == utf8) return IsValidUtf8(text) ? text : std::string();
    return Latin1ToUtf8(text);
  }
  return {};
}

bool X11Display::WindowShown(xcb_window_t w) {
  const auto state = WmState(w);
  if (state) return *state == kWmStateNormal || *state == kWmStateIconic;
  Reply a(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Display::WindowMinimised(xcb_window_t w) {
  const auto state = WmState(w);
  if (state && *state == kWmStateIconic) return true;
  const xcb_atom_t hidden = Atom("_NET_WM_STATE_HIDDEN");
  for (auto a : CardinalProperty(w, Atom("_NET_WM_STATE"), 64))
    if (a == hidden) return true;
  return false;
}

bool X11Display::WindowOwned(xcb_window_t w) {
  const auto v = CardinalProperty(w, XCB_ATOM_WM_TRANSIENT_FOR, 1);
  return !v.empty() && v[0] != 0;
}

bool X11Display::WindowIsToolLike(xcb_window_t w) {
  static const char* kToolTypes[] = {
      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",  "_NET_WM_WINDOW_TYPE_DND"};
  const auto types = CardinalProperty(w, Atom("_NET_WM_WINDOW_TYPE"), 32);
  for (auto t : types)
    for (const char* name : kToolTypes)
      if (t == Atom(name)) return true;
  const xcb_atom_t skip = Atom("_NET_WM_STATE_SKIP_TASKBAR");
  for (auto a : CardinalProperty(w, Atom("_NET_WM_STATE"), 64))
    if (a == skip) return true;
  return false;
}

xcb_window_t X11Display::TopLevelOf(xcb_window_t w) {
  xcb_window_t current = w;
  for (int depth = 0; depth < 64; ++depth) {
    Reply tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, current), nullptr));
    if (!tree) return 0;
    if (tree->parent == root_ || tree->parent == XCB_WINDOW_NONE) return current;
    current = tree->parent;
  }
  return current;
}

std::optional<Rect> X11Display::WindowRectOnRoot(xcb_window_t w) {
  const xcb_window_t top = TopLevelOf(w);
  if (!top) return std::nullopt;
  Reply geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, top), nullptr));
  if (!geo) return std::nullopt;
  Reply tr(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, top, root_, 0, 0), nullptr));
  if (!tr) return std::nullopt;
  return Rect{tr->dst_x, tr->dst_y, geo->width, geo->height};
}

std::optional<Bgra8Image> X11Display::WindowIcon(xcb_window_t w) {
  const auto data = CardinalProperty(w, Atom("_NET_WM_ICON"), 1u << 20);
  std::optional<Bgra8Image> best;
  for (std::size_t i = 0; i + 2 <= data.size();) {
    const std::uint32_t iw = data[i], ih = data[i + 1];
    const std::uint64_t n = static_cast<std::uint64_t>(iw) * ih;
    if (iw == 0 || ih == 0 || iw > 1024 || ih > 1024 || i + 2 + n > data.size()) break;
    if (!best || iw * ih > best->width * best->height) {
      Bgra8Image img = FrameImage::Bgra(iw, ih);
      std::memcpy(img.pixels.data(), &data[i + 2], n * 4);  // ARGB words: B,G,R,A in memory
      best = std::move(img);
    }
    i += 2 + n;
  }
  return best;
}

bool X11Display::PixelsUsable(std::uint8_t depth) const {
  if (depth != 24 && depth != 32) return false;
  const auto* v = xcb_get_setup(conn_);
  if (v->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  int bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(v); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bpp = it.data->bits_per_pixel;
  return bpp == 32;
}

FrameImage CopyOpaque(const GrabbedPixels& grab) {
  FrameImage out;
  out.width = grab.width;
  out.height = grab.height;
  out.stride = grab.width * 4;
  out.pixels.resize(static_cast<std::size_t>(out.stride) * grab.height);
  // Copy and make opaque in one pass: a full-screen frame is this path's biggest copy.
  const std::size_t width = grab.width;
  for (std::uint32_t row = 0; row < grab.height; ++row) {
    const std::uint8_t* src = grab.data + static_cast<std::size_t>(row) * grab.stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(row) * out.stride;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 4 <= width; i += 4) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(px, alpha));
    }
#endif
    for (; i < width; ++i) {
      std::uint32_t px;
      std::memcpy(&px, src + i * 4, 4);
      px |= 0xFF000000u;
      std::memcpy(dst + i * 4, &px, 4);
    }
  }
  return out;
}

bool SamePixels(const GrabbedPixels& a, const GrabbedPixels& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const std::size_t row = static_cast<std::size_t>(a.width) * 4;
  if (a.stride == b.stride && a.stride == row)
    return std::memcmp(a.data, b.data, row * a.height) == 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.data + static_cast<std::size_t>(y) * a.stride, b.data + static_cast<std::size_t>(y) * b.stride,
                    row) != 0)
      return false;
  return true;
}

std::optional<GrabbedPixels> X11Display::GetPixels(xcb_drawable_t d, std::int16_t x, std::int16_t y,
                                                   std::uint16_t w, std::uint16_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  xcb_get_image_reply_t* r =
      xcb_get_image_reply(conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, w, h, ~0u), &err);
  std::free(err);
  if (!r) return std::nullopt;
  // The reply itself holds the pixels.
  std::shared_ptr<void> owner(r, std::free);
  if (!PixelsUsable(r->depth) ||
      static_cast<std::size_t>(xcb_get_image_data_length(r)) < static_cast<std::size_t>(w) * h * 4)
    return std::nullopt;
  return GrabbedPixels{w, h, static_cast<std::uint32_t>(w) * 4, xcb_get_image_data(r), std::move(owner)};
}

std::optional<GrabbedPixels> X11Display::ShmGetPixels(xcb_drawable_t d, std::int16_t x, std::int16_t y,
                                                      std::uint16_t w, std::uint16_t h) {
  if (!shm_) return std::nullopt;
  const std::size_t need = static_cast<std::size_t>(w) * h * 4;
  if (need == 0) return std::nullopt;
  auto segment = segments_->Take(conn_, need);
  if (!segment) {
    const int id = ::shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) {
      shm_ = false;
      return std::nullopt;
    }
    void* addr = ::shmat(id, nullptr, 0);
    // Marked for removal at once: the segment goes away with the last user.
    ::shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) {
      shm_ = false;
      return std::nullopt;
    }
    const std::uint32_t xid = xcb_generate_id(conn_);
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, xid, static_cast<std::uint32_t>(id), 0));
    if (err) {
      std::free(err);
      ::shmdt(addr);
      shm_ = false;  // e.g. a server on another host
      return std::nullopt;
    }
    segment = ShmSegments::Segment{static_cast<std::uint8_t*>(addr), need, xid};
  }
  // From here the segment goes back to the set with the last copy of the owner, also on
  // the failure paths below.
  std::shared_ptr<void> owner(segment->addr, [set = segments_, s = *segment](void*) { set->Give(s); });
  xcb_generic_error_t* err = nullptr;
  Reply r(xcb_shm_get_image_reply(
      conn_, xcb_shm_get_image(conn_, d, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->xid, 0), &err));
  std::free(err);
  if (!r || !PixelsUsable(r->depth)) return std::nullopt;
  return GrabbedPixels{w, h, static_cast<std::uint32_t>(w) * 4, segment->addr, std::move(owner)};
}

std::optional<GrabbedPixels> X11Display::GrabRootAreaPixels(const Rect& area) {
  // Clip to the screen: the server refuses areas outside the root.
  const std::int32_t x0 = std::max(0, area.x), y0 = std::max(0, area.y);
  const std::int32_t x1 = std::min<std::int32_t>(screen_->width_in_pixels, area.x + static_cast<std::int32_t>(area.width));
  const std::int32_t y1 = std::min<std::int32_t>(screen_->height_in_pixels, area.y + static_cast<std::int32_t>(area.height));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const auto w = static_cast<std::uint16_t>(x1 - x0), h = static_cast<std::uint16_t>(y1 - y0);
  auto grab = ShmGetPixels(root_, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), w, h);
  if (!grab) grab = GetPixels(root_, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), w, h);
  if (!grab) return std::nullopt;
  if (x0 == area.x && y0 == area.y && w == area.width && h == area.height) return grab;
  // Place the visible part into a black image of the asked size.
  auto full = std::make_shared<FrameImage>(FrameImage::Bgra(area.width, area.height));
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(&full->pixels[(static_cast<std::size_t>(y0 - area.y + row) * full->stride) + (x0 - area.x) * 4],
                grab->data + static_cast<std::size_t>(row) * grab->stride, static_cast<std::size_t>(w) * 4);
  std::uint8_t* data = full->pixels.data();
  return GrabbedPixels{area.width, area.height, full->stride, data, std::move(full)};
}

std::optional<Bgra8Image> X11Display::GrabRootArea(const Rect& area) {
  auto grab = GrabRootAreaPixels(area);
  if (!grab) return std::nullopt;
  return CopyOpaque(*grab);
}

std::vector<DisplayPath> X11Display::DisplayPathsOf(std::uint64_t monitor) {
  std::vector<DisplayPath> paths;
  if (!randr_) return paths;
  Reply monitors(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
  Reply res(xcb_randr_get_screen_resources_current_reply(
      conn_, xcb_randr_get_screen_resources_current(conn_, root_), nullptr));
  if (!monitors || !res) return paths;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res.p);
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.p);
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.p); it.rem; xcb_randr_monitor_info_next(&it)) {
    if (it.data->name != monitor) continue;
    const auto* outputs = xcb_randr_monitor_info_outputs(it.data);
    for (int i = 0; i < xcb_randr_monitor_info_outputs_length(it.data); ++i) {
      Reply out(xcb_randr_get_output_info_reply(
          conn_, xcb_randr_get_output_info(conn_, outputs[i], res->config_timestamp), nullptr));
      if (!out || out->crtc == XCB_NONE) continue;
      Reply crtc(xcb_randr_get_crtc_info_reply(
          conn_, xcb_randr_get_crtc_info(conn_, out->crtc, res->config_timestamp), nullptr));
      if (!crtc || crtc->mode == XCB_NONE) continue;
      DisplayPath p;
      p.target_available = out->connection == XCB_RANDR_CONNECTION_CONNECTED;
      p.source_width = crtc->width;
      p.source_height = crtc->height;
      for (int m = 0; m < mode_count; ++m)
        if (modes[m].id == crtc->mode) {
          p.active_width = modes[m].width;
          p.active_height = modes[m].height;
        }
      p.rotation = crtc->rotation & XCB_RANDR_ROTATION_ROTATE_90    ? 90
                   : crtc->rotation & XCB_RANDR_ROTATION_ROTATE_180 ? 180
                   : crtc->rotation & XCB_RANDR_ROTATION_ROTATE_270 ? 270
                                                                     : 0;
      // A scaling transform stretches the desktop area onto the panel's mode.
      Reply tr(xcb_randr_get_crtc_transform_reply(conn_, xcb_randr_get_crtc_transform(conn_, out->crtc), nullptr));
      if (tr) {
        const auto& m = tr->current_transform;
        p.stretched = m.matrix11 != 65536 || m.matrix22 != 65536 || m.matrix12 != 0 || m.matrix21 != 0;
      }
      paths.push_back(p);
    }
  }
  return paths;
}

std::optional<std::uint64_t> X11Display::MonitorFilledBy(xcb_window_t w) {
  if (WindowMinimised(w)) return std::nullopt;
  Reply geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
  Reply tr(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
  const auto monitors = Monitors();
  if (!geo || !tr || !monitors) return std::nullopt;
  for (const auto& m : *monitors)
    if (m.x == tr->dst_x && m.y == tr->dst_y && m.width == geo->width && m.height == geo->height) return m.id;
  return std::nullopt;
}

PresentationSizeTracker::Source X11PresentationSource(X11Display& display, TargetKind kind, std::uint64_t source) {
  PresentationSizeTracker::Source s;
  s.monitor = [&display, kind, source]() -> std::optional<std::pair<std::uint64_t, bool>> {
    if (kind == TargetKind::Display) {
      if (!display.FindMonitor(source)) return std::nullopt;
      return std::pair{source, true};
    }
    const auto filled = display.MonitorFilledBy(static_cast<xcb_window_t>(source));
    if (!filled) return std::nullopt;
    return std::pair{*filled, true};
  };
  s.paths = [&display](std::uint64_t monitor) { return display.DisplayPathsOf(monitor); };
  return s;
}

std::optional<GrabbedPixels> X11Display::GrabWindowCompositePixels(xcb_window_t w) {
  if (!composite_) return std::nullopt;
  const xcb_window_t top = TopLevelOf(w);
  if (!top) return std::nullopt;
  if (!redirected_) {
    // Automatic redirection keeps an off-screen copy of every top-level window while this
    // connection lives; the server still paints the screen as before.
    xcb_composite_redirect_subwindows(conn_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = true;
  }
  Reply geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, top), nullptr));
  if (!geo || geo->width == 0 || geo->height == 0) return std::nullopt;
  const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
  xcb_generic_error_t* err = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, top, pixmap));
  if (err) {
    std::free(err);
    return std::nullopt;
  }
  auto grab = ShmGetPixels(pixmap, 0, 0, geo->width, geo->height);
  if (!grab) grab = GetPixels(pixmap, 0, 0, geo->width, geo->height);
  xcb_free_pixmap(conn_, pixmap);
  return grab;
}

std::optional<Bgra8Image> X11Display::GrabWindowComposite(xcb_window_t w) {
  auto grab = GrabWindowCompositePixels(w);
  if (!grab) return std::nullopt;
  return CopyOpaque(*grab);
}

std::optional<GrabbedPixels> X11Display::GrabWindowOnScreenPixels(xcb_window_t w) {
  const auto rect = WindowRectOnRoot(w);
  if (!rect || rect->width == 0 || rect->height == 0) return std::nullopt;
  return GrabRootAreaPixels(*rect);
}

std::optional<Bgra8Image> X11Display::GrabWindowOnScreen(xcb_window_t w) {
  auto grab = GrabWindowOnScreenPixels(w);
  if (!grab) return std::nullopt;
  return CopyOpaque(*grab);
}

bool X11Display::WatchScreenChanges() {
  if (damage_) return true;
  if (!damage_ext_) return false;
  const std::uint32_t damage = xcb_generate_id(conn_);
  // Non-empty level: one event when the damaged region stops being empty, none again
  // until it is cleared, however much is drawn meanwhile.
  xcb_generic_error_t* err =
      xcb_request_check(conn_, xcb_damage_create_checked(conn_, damage, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  if (err) {
    std::free(err);
    return false;
  }
  damage_ = damage;
  return true;
}

bool X11Display::ScreenChanged() {
  if (!damage_) return true;
  bool changed = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
    if ((e->response_type & 0x7F) == damage_event_base_ + XCB_DAMAGE_NOTIFY) changed = true;
    std::free(e);
  }
  if (xcb_connection_has_error(conn_)) return true;
  if (changed) {
    // Cleared before the caller grabs: what is drawn from here on raises a new event.
    xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(conn_);
  }
  return changed;
}

std::optional<PointerStamp> X11Display::Pointer() {
  if (!xfixes_) return std::nullopt;
  Reply c(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
  if (!c) return std::nullopt;
  return PointerStamp{c->x, c->y, c->cursor_serial};
}

std::optional<PointerStamp> X11Display::DrawPointer(Bgra8Image& image, std::int32_t origin_x,
                                                    std::int32_t origin_y) {
  GrabbedPixels view{image.width, image.height, image.stride, image.pixels.data(), nullptr};
  return DrawPointer(view, origin_x, origin_y);
}

std::optional<PointerStamp> X11Display::DrawPointer(GrabbedPixels& image, std::int32_t origin_x,
                                                    std::int32_t origin_y) {
  if (!xfixes_) return std::nullopt;
  Reply c(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
  if (!c) return std::nullopt;
  const auto* argb = xcb_xfixes_get_cursor_image_cursor_image(c.p);
  const std::int32_t left = c->x - c->xhot - origin_x, top = c->y - c->yhot - origin_y;
  for (std::int32_t cy = 0; cy < c->height; ++cy) {
    const std::int32_t y = top + cy;
    if (y < 0 || y >= static_cast<std::int32_t>(image.height)) continue;
    for (std::int32_t cx = 0; cx < c->width; ++cx) {
      const std::int32_t x = left + cx;
      if (x < 0 || x >= static_cast<std::int32_t>(image.width)) continue;
      const std::uint32_t p = argb[cy * c->width + cx];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      auto* d = image.data + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t s = (p >> (8 * ch)) & 0xFF;  // premultiplied
        d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + d[ch] * (255 - a) / 255));
      }
    }
  }
  return PointerStamp{c->x, c->y, c->cursor_serial};
}

}  // namespace lumo::capture
