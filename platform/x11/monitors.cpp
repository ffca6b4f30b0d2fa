#include "platform/x11/monitors.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cmath>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  XcbReply r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.p)));
}

long mode_refresh_hz(const xcb_randr_mode_info_t& mode) {
  const double total = static_cast<double>(mode.htotal) * mode.vtotal;
  return total > 0 ? std::lround(static_cast<double>(mode.dot_clock) / total) : 0;
}

}  // namespace

Result<std::vector<Monitor>> list_monitors(Connection& c, bool with_names) {
  if (c.broken()) return fail(kConnectionLost);
  std::vector<Monitor> out;
  xcb_connection_t* x = c.raw();
  if (c.has_randr_monitors()) {
    XcbReply r(xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, c.root(), 1), nullptr));
    if (!r) return fail(c.broken() ? kConnectionLost : "读取显示器列表失败");
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem; xcb_randr_monitor_info_next(&it)) {
      Monitor m;
      m.id = it.data->name;
      if (with_names) m.name = atom_name(x, it.data->name);
      m.x = it.data->x;
      m.y = it.data->y;
      m.width = it.data->width;
      m.height = it.data->height;
      m.primary = it.data->primary != 0;
      out.push_back(std::move(m));
    }
  }
  if (out.empty()) out.push_back(Monitor{c.root(), "screen", 0, 0, c.screen_width(), c.screen_height(), true});
  return out;
}

std::optional<Monitor> find_monitor(Connection& c, std::uint64_t id) {
  auto monitors = list_monitors(c, false);
  if (!monitors) return std::nullopt;
  for (auto& m : *monitors)
    if (m.id == id) return m;
  return std::nullopt;
}

std::vector<OutputPath> output_paths(Connection& c, std::uint64_t monitor) {
  std::vector<OutputPath> paths;
  if (!c.has_randr_monitors() || c.broken()) return paths;
  xcb_connection_t* x = c.raw();
  XcbReply monitors(xcb_randr_get_monitors_reply(x, xcb_randr_get_monitors(x, c.root(), 1), nullptr));
  XcbReply res(
      xcb_randr_get_screen_resources_current_reply(x, xcb_randr_get_screen_resources_current(x, c.root()), nullptr));
  if (!monitors || !res) return paths;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res.p);
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.p);
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.p); it.rem; xcb_randr_monitor_info_next(&it)) {
    if (it.data->name != monitor) continue;
    const auto* outputs = xcb_randr_monitor_info_outputs(it.data);
    for (int i = 0; i < xcb_randr_monitor_info_outputs_length(it.data); ++i) {
      XcbReply out(
          xcb_randr_get_output_info_reply(x, xcb_randr_get_output_info(x, outputs[i], res->config_timestamp), nullptr));
      if (!out || out->crtc == XCB_NONE) continue;
      XcbReply crtc(
          xcb_randr_get_crtc_info_reply(x, xcb_randr_get_crtc_info(x, out->crtc, res->config_timestamp), nullptr));
      if (!crtc || crtc->mode == XCB_NONE) continue;
      OutputPath p;
      p.connected = out->connection == XCB_RANDR_CONNECTION_CONNECTED;
      p.source_width = crtc->width;
      p.source_height = crtc->height;
      for (int m = 0; m < mode_count; ++m)
        if (modes[m].id == crtc->mode) {
          p.active_width = modes[m].width;
          p.active_height = modes[m].height;
          p.refresh_hz = mode_refresh_hz(modes[m]);
        }
      p.rotation = crtc->rotation & XCB_RANDR_ROTATION_ROTATE_90    ? 90
                   : crtc->rotation & XCB_RANDR_ROTATION_ROTATE_180 ? 180
                   : crtc->rotation & XCB_RANDR_ROTATION_ROTATE_270 ? 270
                                                                    : 0;
      XcbReply tr(xcb_randr_get_crtc_transform_reply(x, xcb_randr_get_crtc_transform(x, out->crtc), nullptr));
      if (tr) {
        const auto& t = tr->current_transform;
        p.stretched = t.matrix11 != 65536 || t.matrix22 != 65536 || t.matrix12 != 0 || t.matrix21 != 0;
      }
      paths.push_back(p);
    }
  }
  return paths;
}

std::vector<ActiveMode> active_modes(Connection& c) {
  std::vector<ActiveMode> out;
  if (c.broken()) return out;
  xcb_connection_t* x = c.raw();
  XcbReply res(
      xcb_randr_get_screen_resources_current_reply(x, xcb_randr_get_screen_resources_current(x, c.root()), nullptr));
  if (!res) return out;
  const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.p);
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res.p);
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.p);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.p); ++i) {
    XcbReply crtc(
        xcb_randr_get_crtc_info_reply(x, xcb_randr_get_crtc_info(x, crtcs[i], res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) continue;
    for (int m = 0; m < mode_count; ++m) {
      if (modes[m].id != crtc->mode) continue;
      out.push_back(ActiveMode{modes[m].width, modes[m].height, mode_refresh_hz(modes[m])});
    }
  }
  return out;
}

}  // namespace varo::platform::x11
