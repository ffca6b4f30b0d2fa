// Kept apart from the rest of the program: the X11 headers define macros (Bool, Status, None)
// that collide with ordinary names elsewhere.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace varo::app::startup_env {

std::string display_field() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return "unknown";
  std::vector<std::string> modes;
  int ev = 0, err = 0;
  if (XRRQueryExtension(dpy, &ev, &err)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {
      for (int c = 0; c < res->ncrtc && modes.size() < 4; ++c) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[c]);
        if (!crtc) continue;
        for (int m = 0; crtc->mode != None && m < res->nmode; ++m) {
          const XRRModeInfo& mi = res->modes[m];
          if (mi.id != crtc->mode) continue;
          double total = static_cast<double>(mi.hTotal) * mi.vTotal;
          long hz = total > 0 ? std::lround(static_cast<double>(mi.dotClock) / total) : 0;
          auto text = fmt::format("{}x{}@{}", mi.width, mi.height, hz);
          if (std::find(modes.begin(), modes.end(), text) == modes.end()) modes.push_back(text);
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeScreenResources(res);
    }
  }
  XCloseDisplay(dpy);
  if (modes.empty()) return "unknown";
  std::string out;
  for (const auto& m : modes) out += (out.empty() ? "" : " / ") + m;
  return out;
}

}  // namespace varo::app::startup_env
