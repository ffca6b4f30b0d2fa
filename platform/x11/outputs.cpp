#include "platform/x11/outputs.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cmath>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

constexpr const char* kNoResources = "读取显示器配置失败";

std::string x_error_text(const char* what, const xcb_generic_error_t* e) {
  return std::string(what) + "（X 错误 " + std::to_string(e->error_code) + "）";
}

Status checked(Connection& c, xcb_void_cookie_t cookie, const char* what) {
  XcbReply<xcb_generic_error_t> err(xcb_request_check(c.raw(), cookie));
  if (err) return fail(x_error_text(what, err.p));
  if (c.broken()) return fail(kConnectionLost);
  return {};
}

struct Resources {
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> r;
};

Result<std::unique_ptr<Resources>> resources(Connection& c) {
  if (c.broken()) return fail(kConnectionLost);
  auto res = std::make_unique<Resources>();
  res->r.p = xcb_randr_get_screen_resources_current_reply(
      c.raw(), xcb_randr_get_screen_resources_current(c.raw(), c.root()), nullptr);
  if (!res->r) return fail(c.broken() ? kConnectionLost : kNoResources);
  return res;
}

}  // namespace

Result<std::vector<OutputInfo>> list_outputs(Connection& c) {
  auto res = VARO_TRY(resources(c));
  xcb_connection_t* x = c.raw();
  std::vector<OutputInfo> out;
  const auto* ids = xcb_randr_get_screen_resources_current_outputs(res->r.p);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res->r.p); ++i) {
    XcbReply info(
        xcb_randr_get_output_info_reply(x, xcb_randr_get_output_info(x, ids[i], res->r->config_timestamp), nullptr));
    if (!info) continue;
    OutputInfo o;
    o.id = ids[i];
    o.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.p)),
                  static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.p)));
    o.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    o.crtc = info->crtc;
    const auto* m = xcb_randr_get_output_info_modes(info.p);
    o.modes.assign(m, m + xcb_randr_get_output_info_modes_length(info.p));
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<ModeInfo>> list_modes(Connection& c) {
  auto res = VARO_TRY(resources(c));
  std::vector<ModeInfo> out;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res->r.p);
  const int n = xcb_randr_get_screen_resources_current_modes_length(res->r.p);
  const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(res->r.p));
  const int names_len = xcb_randr_get_screen_resources_current_names_length(res->r.p);
  int at = 0;
  for (int i = 0; i < n; ++i) {
    const auto& m = modes[i];
    ModeInfo info;
    info.id = m.id;
    const int len = std::min<int>(m.name_len, names_len - at);
    if (len > 0) info.name.assign(names + at, static_cast<std::size_t>(len));
    at += m.name_len;
    info.timing = ModeTiming{m.width,
                             m.height,
                             m.hsync_start,
                             m.hsync_end,
                             m.htotal,
                             m.vsync_start,
                             m.vsync_end,
                             m.vtotal,
                             m.dot_clock,
                             (m.mode_flags & XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE) != 0,
                             (m.mode_flags & XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE) != 0};
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::uint32_t> create_mode(Connection& c, const std::string& name, const ModeTiming& t) {
  if (c.broken()) return fail(kConnectionLost);
  if (t.dot_clock_hz > 0xFFFFFFFFull || t.htotal > 0xFFFF || t.vtotal > 0xFFFF)
    return fail("时序超出显示服务器可表示的范围");
  xcb_randr_mode_info_t info{};
  info.width = static_cast<std::uint16_t>(t.width);
  info.height = static_cast<std::uint16_t>(t.height);
  info.dot_clock = static_cast<std::uint32_t>(t.dot_clock_hz);
  info.hsync_start = static_cast<std::uint16_t>(t.hsync_start);
  info.hsync_end = static_cast<std::uint16_t>(t.hsync_end);
  info.htotal = static_cast<std::uint16_t>(t.htotal);
  info.vsync_start = static_cast<std::uint16_t>(t.vsync_start);
  info.vsync_end = static_cast<std::uint16_t>(t.vsync_end);
  info.vtotal = static_cast<std::uint16_t>(t.vtotal);
  info.name_len = static_cast<std::uint16_t>(name.size());
  info.mode_flags = (t.hsync_positive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                    (t.vsync_positive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE);
  xcb_generic_error_t* err = nullptr;
  XcbReply r(xcb_randr_create_mode_reply(
      c.raw(), xcb_randr_create_mode(c.raw(), c.root(), info, static_cast<std::uint32_t>(name.size()), name.data()),
      &err));
  XcbReply<xcb_generic_error_t> e(err);
  if (!r) return fail(e ? x_error_text("创建显示模式失败", e.p) : std::string(kConnectionLost));
  return r->mode;
}

Status destroy_mode(Connection& c, std::uint32_t mode) {
  return checked(c, xcb_randr_destroy_mode_checked(c.raw(), mode), "移除显示模式失败");
}

Status add_output_mode(Connection& c, std::uint32_t output, std::uint32_t mode) {
  return checked(c, xcb_randr_add_output_mode_checked(c.raw(), output, mode), "为输出添加显示模式失败");
}

Status delete_output_mode(Connection& c, std::uint32_t output, std::uint32_t mode) {
  return checked(c, xcb_randr_delete_output_mode_checked(c.raw(), output, mode), "从输出移除显示模式失败");
}

Result<CrtcConfig> crtc_config(Connection& c, std::uint32_t crtc) {
  if (c.broken()) return fail(kConnectionLost);
  XcbReply info(
      xcb_randr_get_crtc_info_reply(c.raw(), xcb_randr_get_crtc_info(c.raw(), crtc, XCB_CURRENT_TIME), nullptr));
  if (!info) return fail(c.broken() ? kConnectionLost : kNoResources);
  CrtcConfig cfg;
  cfg.crtc = crtc;
  cfg.mode = info->mode;
  cfg.x = info->x;
  cfg.y = info->y;
  cfg.rotation = info->rotation;
  const auto* o = xcb_randr_get_crtc_info_outputs(info.p);
  cfg.outputs.assign(o, o + xcb_randr_get_crtc_info_outputs_length(info.p));
  return cfg;
}

Status set_crtc_config(Connection& c, const CrtcConfig& cfg) {
  if (c.broken()) return fail(kConnectionLost);
  auto res = VARO_TRY(resources(c));
  xcb_generic_error_t* err = nullptr;
  XcbReply r(xcb_randr_set_crtc_config_reply(
      c.raw(),
      xcb_randr_set_crtc_config(c.raw(), cfg.crtc, XCB_CURRENT_TIME, res->r->config_timestamp, cfg.x, cfg.y, cfg.mode,
                                cfg.rotation, static_cast<std::uint32_t>(cfg.outputs.size()), cfg.outputs.data()),
      &err));
  XcbReply<xcb_generic_error_t> e(err);
  if (!r) return fail(e ? x_error_text("切换显示模式失败", e.p) : std::string(kConnectionLost));
  if (r->status != XCB_RANDR_SET_CONFIG_SUCCESS)
    return fail("显示服务器拒绝了该显示模式（状态 " + std::to_string(r->status) + "）");
  return {};
}

std::array<std::uint32_t, 18> ctm_to_wire(const ColourMatrix& m) {
  std::array<std::uint32_t, 18> w{};
  for (std::size_t i = 0; i < 9; ++i) {
    const double mag = std::min(std::fabs(m[i]), 2147483647.0);
    auto v = static_cast<std::uint64_t>(std::llround(mag * 4294967296.0)) & 0x7FFFFFFFFFFFFFFFull;
    if (m[i] < 0) v |= 0x8000000000000000ull;
    w[2 * i] = static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
    w[2 * i + 1] = static_cast<std::uint32_t>(v >> 32);
  }
  return w;
}

ColourMatrix ctm_from_wire(const std::array<std::uint32_t, 18>& w) {
  ColourMatrix m{};
  for (std::size_t i = 0; i < 9; ++i) {
    const std::uint64_t v = (static_cast<std::uint64_t>(w[2 * i + 1]) << 32) | w[2 * i];
    const double mag = static_cast<double>(v & 0x7FFFFFFFFFFFFFFFull) / 4294967296.0;
    m[i] = (v >> 63) ? -mag : mag;
  }
  return m;
}

std::optional<ColourMatrix> output_ctm(Connection& c, std::uint32_t output) {
  const std::uint32_t atom = c.atom("CTM");
  if (atom == 0 || c.broken()) return std::nullopt;
  XcbReply r(xcb_randr_get_output_property_reply(
      c.raw(), xcb_randr_get_output_property(c.raw(), output, atom, XCB_ATOM_ANY, 0, 18, 0, 0), nullptr));
  if (!r || r->format != 32 || r->num_items != 18) return std::nullopt;
  std::array<std::uint32_t, 18> w{};
  const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_randr_get_output_property_data(r.p));
  std::copy(data, data + 18, w.begin());
  return ctm_from_wire(w);
}

Status set_output_ctm(Connection& c, std::uint32_t output, const ColourMatrix& m) {
  const std::uint32_t atom = c.atom("CTM");
  if (atom == 0) return fail("该输出没有颜色矩阵属性");
  const auto w = ctm_to_wire(m);
  return checked(c,
                 xcb_randr_change_output_property_checked(c.raw(), output, atom, XCB_ATOM_INTEGER, 32,
                                                          XCB_PROP_MODE_REPLACE, 18, w.data()),
                 "写入颜色矩阵失败");
}

}  // namespace varo::platform::x11
