// The window lookup over the X display the program runs on.
#include "platform/x11/windows.hpp"
#include "share/session/capture_path.hpp"

namespace varo::share {

namespace {

namespace x11 = platform::x11;

class X11Windows final : public WindowList {
 public:
  bool visible_window_of(std::uint64_t handle, std::uint32_t pid) override {
    auto conn = x11::Connection::open();
    if (!conn || handle == 0 || handle > UINT32_MAX) return false;
    const auto w = static_cast<std::uint32_t>(handle);
    return x11::window_exists(**conn, w) && x11::window_shown(**conn, w) && x11::window_owner_pid(**conn, w) == pid;
  }
  std::vector<WindowCandidate> titled_windows_of(std::uint32_t pid) override {
    std::vector<WindowCandidate> out;
    auto conn = x11::Connection::open();
    if (!conn) return out;
    for (auto w : x11::client_windows_top_first(**conn).value_or(std::vector<std::uint32_t>{})) {
      if (!x11::window_shown(**conn, w)) continue;
      if (pid != 0 && x11::window_owner_pid(**conn, w) != pid) continue;
      std::string title = x11::window_title(**conn, w);
      if (title.empty()) continue;
      const auto size = x11::window_size(**conn, w).value_or(std::pair{0, 0});
      out.push_back(WindowCandidate{w, std::move(title), size.first, size.second});
    }
    return out;
  }
  bool minimised(std::uint64_t handle) override {
    auto conn = x11::Connection::open();
    if (!conn || handle == 0 || handle > UINT32_MAX) return false;
    return x11::window_minimised(**conn, static_cast<std::uint32_t>(handle));
  }
};

WindowList* g_override = nullptr;

}  // namespace

WindowList& system_windows() {
  static X11Windows system;
  return g_override ? *g_override : system;
}

void set_window_list_for_tests(WindowList* list) { g_override = list; }

}  // namespace varo::share
