#include "media/tests/x_desktop.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/testing/openbox.hpp"
#include "platform/x11/windows.hpp"

namespace varo::media::e2e {

using namespace std::chrono_literals;

Status XDesktop::start(int width, int height) {
  // The bus's socket in this program's own temporary folder, which goes with it.
  process::Spec b{.program = "dbus-daemon",
                  .args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                           "--address=unix:tmpdir=" + std::filesystem::temp_directory_path().string()}};
  b.pipe_stdin = b.pipe_stderr = false;
  bus = VARO_TRY(process::spawn(b));
  const std::string address = testing::first_line(bus);
  if (address.empty()) return fail("dbus-daemon did not report its address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The server picks a free display itself and tells us its number.
  process::Spec s{
      .program = "Xvfb",
      .args = {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-br",
               "-nolisten", "tcp", "-noreset"}};
  s.pipe_stdin = s.pipe_stderr = false;
  xvfb = VARO_TRY(process::spawn(s));
  // Several servers starting at once on a busy machine have taken over 30 s to report.
  const std::string number = testing::first_line(xvfb, 60s);
  if (number.empty()) return fail("Xvfb did not report its display");
  display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  // Windows opened before openbox has taken the root are left unmanaged (no frame, no minimising).
  // A test that needs it fails on its own checks.
  if (auto wm = testing::start_openbox(openbox); !wm) std::fprintf(stderr, "%s\n", wm.error().c_str());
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

Status minimise_window(std::uint32_t window, std::chrono::milliseconds limit) {
  auto conn = platform::x11::Connection::open();
  if (!conn) return fail("no connection to the display");
  const auto r =
      process::run({.program = "xdotool", .args = {"windowminimize", "--sync", std::to_string(window)}}, limit);
  if (!r) return fail("xdotool did not end: " + r.error());
  if (r->exit_code != 0) return fail("xdotool windowminimize failed: " + r->err);
  if (!wait_until([&] { return platform::x11::window_minimised(**conn, window); }, limit))
    return fail("the window manager did not mark the window minimised");
  return {};
}

}  // namespace varo::media::e2e
