#pragma once
// The window manager of a test's private display. openbox names itself on the root window before
// it has finished starting, and a window that asks to be shown in between is left unmapped and
// unmanaged for good; its start command runs only once it is done (windows already there managed).
// So it is started with one ("echo ready" on its output) and awaited, bounded: that line, then its
// name on the root. An openbox that ended at once is started once more.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::testing {

// The first line a child prints on its standard output, within `limit`; empty when none came.
inline std::string first_line(process::Child& c, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string text;
  pollfd pfd{c.stdout_fd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

// What a child has written to a pipe so far, without waiting for more.
inline std::string pending_text(int fd) {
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

// Starts openbox on DISPLAY into `wm` (one there before is ended first) and returns once it has
// finished starting, or fails with what it saw after `limit` (per try).
inline Status start_openbox(process::Child& wm, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  std::string seen;
  const auto attempt = [&]() -> bool {
    wm.kill();
    process::Spec spec{.program = "openbox", .args = {"--sm-disable", "--startup", "echo ready"}};
    spec.pipe_stdin = false;
    auto started = process::spawn(spec);
    if (!started) {
      seen = started.error();
      return false;
    }
    wm = std::move(*started);
    // The line of its start command, whatever it prints before.
    std::string out = "\n";
    pollfd pfd{wm.stdout_fd(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.find("\nready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      char buf[256];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(wm.stdout_fd(), buf, sizeof buf)) <= 0) {
        seen = "no start command run";
        return false;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (wm.running()) {
      auto probe = process::run({.program = "xprop", .args = {"-root", "_NET_SUPPORTING_WM_CHECK"}}, 5s);
      seen = probe ? probe->out + probe->err : probe.error();
      if (probe && probe->out.find("window id") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  if (attempt()) return {};
  if (!wm.running()) {
    const std::string said = pending_text(wm.stderr_fd());
    if (attempt()) return {};
    seen += "; the first one ended, saying: " + said;
  }
  return fail("openbox has not taken " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "?") +
              " (running: " + (wm.running() ? "yes" : "no") + "; it said: " + pending_text(wm.stderr_fd()) +
              "): " + seen);
}

}  // namespace varo::testing
