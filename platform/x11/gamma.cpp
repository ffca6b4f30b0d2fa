#include "platform/x11/gamma.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/x11/xcb_reply.hpp"

namespace varo::platform::x11 {

namespace {

constexpr const char* kNoRandr = "显示服务器不支持 RandR，无法读写屏幕伽马";

}  // namespace

Result<std::vector<GammaDisplay>> gamma_displays(Connection& c) {
  if (c.broken()) return fail(kConnectionLost);
  xcb_connection_t* x = c.raw();
  XcbReply res(
      xcb_randr_get_screen_resources_current_reply(x, xcb_randr_get_screen_resources_current(x, c.root()), nullptr));
  if (!res) return fail(c.broken() ? kConnectionLost : kNoRandr);
  XcbReply primary(xcb_randr_get_output_primary_reply(x, xcb_randr_get_output_primary(x, c.root()), nullptr));
  const std::uint32_t primary_output = primary ? primary->output : 0;
  std::vector<GammaDisplay> out;
  const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.p);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.p); ++i) {
    XcbReply info(
        xcb_randr_get_output_info_reply(x, xcb_randr_get_output_info(x, outputs[i], res->config_timestamp), nullptr));
    if (!info || info->crtc == XCB_NONE) continue;
    XcbReply crtc(
        xcb_randr_get_crtc_info_reply(x, xcb_randr_get_crtc_info(x, info->crtc, res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) continue;
    GammaDisplay d;
    d.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.p)),
                  static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.p)));
    d.output = outputs[i];
    d.crtc = info->crtc;
    d.x = crtc->x;
    d.y = crtc->y;
    d.width = crtc->width;
    d.height = crtc->height;
    d.primary = primary_output != 0 && outputs[i] == primary_output;
    XcbReply size(xcb_randr_get_crtc_gamma_size_reply(x, xcb_randr_get_crtc_gamma_size(x, info->crtc), nullptr));
    d.gamma_size = size ? size->size : 0;
    out.push_back(std::move(d));
  }
  const bool any_primary = std::any_of(out.begin(), out.end(), [](const GammaDisplay& d) { return d.primary; });
  if (!any_primary)
    for (auto& d : out)
      if (d.x == 0 && d.y == 0) {
        d.primary = true;
        break;
      }
  std::stable_partition(out.begin(), out.end(), [](const GammaDisplay& d) { return d.primary; });
  return out;
}

std::vector<std::uint16_t> resample_channel(const std::uint16_t* channel256, std::uint32_t size) {
  std::vector<std::uint16_t> out(size);
  if (size == 256) {
    std::copy(channel256, channel256 + 256, out.begin());
    return out;
  }
  for (std::uint32_t i = 0; i < size; ++i) {
    const double pos = size == 1 ? 0.0 : static_cast<double>(i) * 255.0 / static_cast<double>(size - 1);
    const auto lo = static_cast<std::uint32_t>(pos);
    const std::uint32_t hi = std::min<std::uint32_t>(lo + 1, 255);
    const double t = pos - lo;
    out[i] = static_cast<std::uint16_t>(std::lround(channel256[lo] * (1.0 - t) + channel256[hi] * t));
  }
  return out;
}

std::array<std::uint16_t, 256> channel_to_256(const std::vector<std::uint16_t>& channel) {
  std::array<std::uint16_t, 256> out{};
  const std::size_t n = channel.size();
  if (n == 0) return out;
  for (std::size_t i = 0; i < 256; ++i) {
    if (n == 256) {
      out[i] = channel[i];
      continue;
    }
    const double pos = static_cast<double>(i) * static_cast<double>(n - 1) / 255.0;
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double t = pos - lo;
    out[i] = static_cast<std::uint16_t>(std::lround(channel[lo] * (1.0 - t) + channel[hi] * t));
  }
  return out;
}

Result<std::array<std::vector<std::uint16_t>, 3>> ramp_for_size(const Ramp256& ramp, std::uint32_t size) {
  if (size == 0) return fail("该显示器没有可写的伽马表（大小 0）");
  // A table this large is no real CRTC's; refusing it keeps one request within the server's limit.
  if (size > 65536) return fail("显示器报告的伽马表大小异常（" + std::to_string(size) + "）");
  std::array<std::vector<std::uint16_t>, 3> out;
  for (int ch = 0; ch < 3; ++ch) out[static_cast<std::size_t>(ch)] = resample_channel(ramp.data() + ch * 256, size);
  return out;
}

Result<Ramp256> read_crtc_ramp(Connection& c, std::uint32_t crtc) {
  if (c.broken()) return fail(kConnectionLost);
  xcb_connection_t* x = c.raw();
  xcb_generic_error_t* err = nullptr;
  XcbReply r(xcb_randr_get_crtc_gamma_reply(x, xcb_randr_get_crtc_gamma(x, crtc), &err));
  XcbReply<xcb_generic_error_t> e(err);
  if (!r) return fail(c.broken() ? kConnectionLost : "读取屏幕伽马失败");
  const std::size_t n = r->size;
  if (n == 0) return fail("该显示器没有可读的伽马表（大小 0）");
  Ramp256 out{};
  const std::uint16_t* chans[3] = {xcb_randr_get_crtc_gamma_red(r.p), xcb_randr_get_crtc_gamma_green(r.p),
                                   xcb_randr_get_crtc_gamma_blue(r.p)};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const auto c256 = channel_to_256(std::vector<std::uint16_t>(chans[ch], chans[ch] + n));
    std::copy(c256.begin(), c256.end(), out.begin() + static_cast<std::ptrdiff_t>(ch * 256));
  }
  return out;
}

Status write_crtc_ramp(Connection& c, std::uint32_t crtc, const Ramp256& ramp) {
  if (c.broken()) return fail(kConnectionLost);
  xcb_connection_t* x = c.raw();
  XcbReply size(xcb_randr_get_crtc_gamma_size_reply(x, xcb_randr_get_crtc_gamma_size(x, crtc), nullptr));
  if (!size) return fail(c.broken() ? kConnectionLost : "读取伽马表大小失败");
  auto channels = VARO_TRY(ramp_for_size(ramp, size->size));
  auto cookie = xcb_randr_set_crtc_gamma_checked(x, crtc, static_cast<std::uint16_t>(channels[0].size()),
                                                 channels[0].data(), channels[1].data(), channels[2].data());
  XcbReply<xcb_generic_error_t> err(xcb_request_check(x, cookie));
  if (err) return fail("显示服务器拒绝了伽马写入（X 错误 " + std::to_string(err->error_code) + "）");
  if (c.broken()) return fail(kConnectionLost);
  return {};
}

std::vector<std::uint32_t> max_refresh_by_display(Connection& c, std::uint32_t floor_hz) {
  std::vector<std::uint32_t> out;
  auto displays = gamma_displays(c);
  if (!displays) return out;
  xcb_connection_t* x = c.raw();
  XcbReply res(
      xcb_randr_get_screen_resources_current_reply(x, xcb_randr_get_screen_resources_current(x, c.root()), nullptr));
  if (!res) return out;
  const auto* modes = xcb_randr_get_screen_resources_current_modes(res.p);
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.p);
  for (const auto& d : *displays) {
    std::uint32_t best = 0;
    XcbReply info(
        xcb_randr_get_output_info_reply(x, xcb_randr_get_output_info(x, d.output, res->config_timestamp), nullptr));
    if (info) {
      const auto* ids = xcb_randr_get_output_info_modes(info.p);
      for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.p); ++i)
        for (int m = 0; m < mode_count; ++m) {
          if (modes[m].id != ids[i]) continue;
          const double total = static_cast<double>(modes[m].htotal) * modes[m].vtotal;
          if (total <= 0) continue;
          const auto hz = static_cast<std::uint32_t>(std::lround(modes[m].dot_clock / total));
          if (hz >= floor_hz) best = std::max(best, hz);
        }
    }
    out.push_back(best);
  }
  return out;
}

}  // namespace varo::platform::x11
