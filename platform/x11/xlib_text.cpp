#include "platform/x11/xlib_text.hpp"

#include <mutex>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varo::platform::x11 {

namespace {

// One Xlib connection for the conversions, opened on the first title that needs it (most
// programs set UTF-8 titles and never get here).
struct XlibDisplay {
  std::mutex mu;
  Display* display = nullptr;
  bool tried = false;
  ~XlibDisplay() {
    if (display) XCloseDisplay(display);
  }
  Display* get() {
    if (!tried) {
      tried = true;
      display = XOpenDisplay(nullptr);
    }
    return display;
  }
};

XlibDisplay& xlib() {
  static XlibDisplay d;
  return d;
}

struct TextList {
  char** list = nullptr;
  ~TextList() {
    if (list) XFreeStringList(list);
  }
};

}  // namespace

std::optional<std::string> xlib_text_to_utf8(std::string_view bytes, const std::string& encoding) {
  auto& x = xlib();
  std::lock_guard lock(x.mu);
  Display* d = x.get();
  if (!d) return std::nullopt;
  std::vector<unsigned char> value(bytes.begin(), bytes.end());
  value.push_back(0);
  XTextProperty prop{};
  prop.value = value.data();
  prop.encoding = XInternAtom(d, encoding.c_str(), False);
  prop.format = 8;
  prop.nitems = bytes.size();
  TextList out;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &prop, &out.list, &count) < Success || !out.list) return std::nullopt;
  // A title split into several segments reads as one text.
  std::string text;
  for (int i = 0; i < count; ++i) text += out.list[i];
  return text;
}

}  // namespace varo::platform::x11
