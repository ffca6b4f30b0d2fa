#include "platform/hotkey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/error_detail.hpp"

namespace varo::platform::hotkey {

namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

// Xlib reports protocol errors through one handler for the whole process, which the window
// toolkit swaps in and out around its own requests on its own thread. Grabs are therefore checked
// on the connection's xcb side, whose checked requests hand their error back to the caller: no
// error of ours reaches the process-wide handler, and none of the toolkit's reaches us.
// Grabs (or gives back) one key with every lock variant; the first error code, 0 when all went.
int grab_variants(Display* d, bool grab, KeyCode code, unsigned mask, const std::vector<unsigned>& locks) {
  xcb_connection_t* c = XGetXCBConnection(d);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  std::vector<xcb_void_cookie_t> sent;
  for (unsigned lock : locks) {
    const auto mods = static_cast<std::uint16_t>(mask | lock);
    sent.push_back(grab ? xcb_grab_key_checked(c, 1, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                        : xcb_ungrab_key_checked(c, code, root, mods));
  }
  int first = 0;
  for (auto cookie : sent)
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      if (first == 0) first = e->error_code;
      std::free(e);
    }
  return first;
}

// The lock-key variants a grab must cover: nothing, Caps Lock, Num Lock and both.
std::vector<unsigned> lock_variants(Display* d) {
  unsigned num_lock = 0;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    const KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
    for (int m = 0; m < 8 && nl != 0; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == nl) num_lock = 1u << m;
    XFreeModifiermap(map);
  }
  std::vector<unsigned> v{0, LockMask};
  if (num_lock != 0) {
    v.push_back(num_lock);
    v.push_back(num_lock | LockMask);
  }
  return v;
}

}  // namespace

std::optional<std::uint32_t> keysym_of(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  return std::nullopt;
}

Result<std::shared_ptr<Waker>> Waker::create() {
  std::shared_ptr<Waker> w(new Waker());
  if (::pipe2(w->fds_, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(fmt::format("创建唤醒管道失败：{}", text::errno_text_with_detail(errno)));
  return w;
}

Waker::~Waker() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void Waker::wake() const {
  const char b = 1;
  // A full pipe already holds a wake.
  [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
}

void Waker::drain() const {
  char buf[64];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

Result<std::unique_ptr<Listener>> Listener::open(std::shared_ptr<Waker> waker) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("无法连接 X 显示服务器（DISPLAY 未设置或不可用）");
  std::unique_ptr<Listener> l(new Listener());
  l->display_ = d;
  l->waker_ = std::move(waker);
  // With detectable auto-repeat a held key sends repeated presses without releases between them,
  // so a press of a key still held is a repeat.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  return l;
}

Listener::~Listener() {
  if (!display_) return;
  const auto locks = lock_variants(dpy(display_));
  for (auto& grab : grabs_) {
    const auto& g = grab.second;
    grab_variants(dpy(display_), false, static_cast<KeyCode>(g.keycode), g.mask, locks);
  }
  XCloseDisplay(dpy(display_));
}

bool reserved_by_server(Combo combo) {
  constexpr std::uint32_t kCtrlAlt = kModControl | kModAlt;
  return (combo.modifiers & kCtrlAlt) == kCtrlAlt && combo.vk >= 0x70 && combo.vk <= 0x7B;
}

std::uint32_t Listener::register_hotkey(int id, Combo combo) {
  if (reserved_by_server(combo)) return kErrorTaken;
  Display* d = dpy(display_);
  const auto sym = keysym_of(combo.vk);
  if (!sym) return kErrorNoKey;
  const KeyCode code = XKeysymToKeycode(d, *sym);
  if (code == 0) return kErrorNoKey;
  unsigned mask = 0;
  if (combo.modifiers & kModControl) mask |= ControlMask;
  if (combo.modifiers & kModAlt) mask |= Mod1Mask;
  if (combo.modifiers & kModShift) mask |= ShiftMask;
  if (combo.modifiers & kModWin) mask |= Mod4Mask;
  const auto locks = lock_variants(d);
  const int error = grab_variants(d, true, code, mask, locks);
  if (error != 0) {
    // Part of the variants may have been granted: give them back so nothing half-grabbed stays.
    grab_variants(d, false, code, mask, locks);
    return error == BadAccess ? kErrorTaken : static_cast<std::uint32_t>(error);
  }
  grabs_[id] = Grab{code, mask, (combo.modifiers & kModNoRepeat) != 0};
  return 0;
}

void Listener::unregister(int id) {
  auto it = grabs_.find(id);
  if (it == grabs_.end()) return;
  Display* d = dpy(display_);
  grab_variants(d, false, static_cast<KeyCode>(it->second.keycode), it->second.mask, lock_variants(d));
  grabs_.erase(it);
}

Listener::Message Listener::next() {
  Display* d = dpy(display_);
  constexpr unsigned kRelevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyRelease) {
        std::erase(held_, ev.xkey.keycode);
        continue;
      }
      if (ev.type != KeyPress) continue;
      const unsigned code = ev.xkey.keycode;
      const bool repeat = std::find(held_.begin(), held_.end(), code) != held_.end();
      if (!repeat) held_.push_back(code);
      for (const auto& [id, g] : grabs_) {
        if (g.keycode != code || (ev.xkey.state & kRelevant) != g.mask) continue;
        if (repeat && g.no_repeat) break;
        return {Message::Kind::Hotkey, id};
      }
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {waker_->read_fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Message::Kind::Closed, 0};
    }
    if (fds[1].revents & POLLIN) {
      waker_->drain();
      return {Message::Kind::Wake, 0};
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return {Message::Kind::Closed, 0};
    // XPending reads what arrived; a connection that died makes Xlib's I/O handler end the
    // process, as it does for every Xlib client of this process.
  }
}

}  // namespace varo::platform::hotkey
