#include "display/displays.hpp"

#include <algorithm>

#include "display/filter.hpp"
#include "platform/nvdrv/x_session.hpp"
#include "platform/x11/gamma.hpp"

namespace varo::color_filter {

namespace {

namespace x11 = platform::x11;
using platform::nvdrv::on_x_session;

class X11Backend : public DisplayBackend {
 public:
  Result<std::vector<std::string>> displays() override {
    return on_x_session<std::vector<std::string>>([](x11::Connection& c) -> Result<std::vector<std::string>> {
      std::vector<std::string> names;
      for (const auto& d : VARO_TRY(x11::gamma_displays(c))) names.push_back(d.name);
      return names;
    });
  }
  Result<GammaRamp> read_ramp(const std::string& name) override {
    return on_x_session<GammaRamp>([&](x11::Connection& c) -> Result<GammaRamp> {
      for (const auto& d : VARO_TRY(x11::gamma_displays(c)))
        if (d.name == name) return x11::read_crtc_ramp(c, d.crtc);
      return fail("找不到该显示器的 CRTC");
    });
  }
  std::expected<void, WriteError> write_ramp(const std::string& name, const GammaRamp& ramp) override {
    auto r = on_x_session<int>([&](x11::Connection& c) -> Result<int> {
      for (const auto& d : VARO_TRY(x11::gamma_displays(c)))
        if (d.name == name) {
          VARO_TRY(x11::write_crtc_ramp(c, d.crtc, ramp));
          return 1;
        }
      return 0;
    });
    if (!r) return std::unexpected(WriteError{true, r.error()});
    if (*r == 0) return std::unexpected(WriteError{false, {}});
    return {};
  }
  bool answers() override { return static_cast<bool>(displays()); }
};

}  // namespace

namespace detail {
DisplayBackend& x11_backend() {
  static X11Backend b;
  return b;
}
}  // namespace detail

std::vector<std::string> desktop_displays() {
  auto d = backend().displays();
  return d ? *d : std::vector<std::string>{};
}

AdvancedColorStatus advanced_color_status() {
  AdvancedColorStatus s;
  s.state = backend().answers() ? AdvancedColorState::Inactive : AdvancedColorState::Unknown;
  return s;
}

}  // namespace varo::color_filter
