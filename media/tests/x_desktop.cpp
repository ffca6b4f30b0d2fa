#include "media/tests/x_desktop.hpp"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/x11/windows.hpp"

namespace varo::share::e2e {

using namespace std::chrono_literals;

namespace {
// The first line a child prints on its standard output, within `limit`.
std::string first_line(process::Child& c, std::chrono::milliseconds limit = 10s) {
  std::string text;
  pollfd pfd{c.stdout_fd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

// What a child has written to a pipe so far, without waiting for more.
std::string pending_text(int fd) {
  std::string text;
  pollfd pfd{fd, POLLIN, 0};
  while (fd >= 0 && text.size() < 4096 && ::poll(&pfd, 1, 0) > 0) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "nothing" : text;
}
}  // namespace

Status XDesktop::start(int width, int height) {
  process::Spec b{.program = "dbus-daemon", .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"}};
  b.pipe_stdin = b.pipe_stderr = false;
  bus = VARO_TRY(process::spawn(b));
  const std::string address = first_line(bus);
  if (address.empty()) return fail("dbus-daemon did not report its address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The server picks a free display itself and tells us its number.
  process::Spec s{.program = "Xvfb",
                  .args = {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                           "-br", "-nolisten", "tcp", "-noreset"}};
  s.pipe_stdin = s.pipe_stderr = false;
  xvfb = VARO_TRY(process::spawn(s));
  const std::string number = first_line(xvfb);
  if (number.empty()) return fail("Xvfb did not report its display");
  display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  // Windows opened before openbox has taken the root are left unmanaged (no frame, no minimising),
  // and so is one that asks to be shown while openbox is still starting, after its name is on the
  // root: wait, bounded, until its start command has run ("ready" on its output) and it announces
  // itself there. An openbox that ended at once is started once more; what it said goes into the
  // message. A test that needs it fails on its own checks.
  auto start_openbox = [&] {
    process::Spec wm{.program = "openbox", .args = {"--startup", "echo ready"}};
    wm.pipe_stdin = false;
    if (auto c = process::spawn(wm)) openbox = std::move(*c);
  };
  std::string seen;
  auto announced = [&] {
    bool found = false;
    const bool started = first_line(openbox, 20s) == "ready";
    (void)wait_until(
        [&] {
          process::Spec probe{.program = "xprop", .args = {"-root", "_NET_SUPPORTING_WM_CHECK"}};
          auto out = process::run(probe, 5s);
          seen = out ? out->out + out->err : out.error();
          found = started && out && out->out.find("window id") != std::string::npos;
          return found || !openbox.running();
        },
        20s);
    if (!started) seen = "no start command run; " + seen;
    return found;
  };
  start_openbox();
  bool managed = announced();
  if (!managed && !openbox.running()) {
    std::fprintf(stderr, "openbox ended on %s (it said: %s); starting it again\n", display.c_str(),
                 pending_text(openbox.stderr_fd()).c_str());
    start_openbox();
    managed = announced();
  }
  if (!managed)
    std::fprintf(stderr, "openbox has not taken %s (running: %s; it said: %s): %s\n", display.c_str(),
                 openbox.running() ? "yes" : "no", pending_text(openbox.stderr_fd()).c_str(), seen.c_str());
  return {};
}

void XDesktop::stop() {
  openbox.kill();
  xvfb.kill();
  bus.kill();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<std::uint32_t> find_window(const std::string& title) {
  auto conn = platform::x11::Connection::open();
  if (!conn) return std::nullopt;
  for (auto& [id, name] : platform::x11::find_windows(**conn, title))
    if (name == title && platform::x11::window_state(**conn, id) == platform::x11::WindowState::Viewable) return id;
  return std::nullopt;
}

process::Child start_test_window(const std::string& title, int x, int y, int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  process::Spec s{.program = "ffplay",
                  .args = {"-loglevel", "quiet", "-an", "-window_title", title, "-x", std::to_string(width), "-y",
                           std::to_string(height), "-left", std::to_string(x), "-top", std::to_string(y), "-f", "lavfi",
                           "-i", "testsrc2=s=" + size + ":r=30"}};
  s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
  auto c = process::spawn(s);
  return c ? std::move(*c) : process::Child{};
}

}  // namespace varo::share::e2e
