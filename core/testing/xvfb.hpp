#pragma once
// A private X server for one test: with "-displayfd" Xvfb picks a free display number itself and
// writes it on a pipe once it accepts clients, so tests running side by side never collide.
// "-noreset": by default the server starts over when its last client leaves, freeing every atom
// (monitor ids with them) and dropping the clients still connecting; a test's own short query could
// then end the desktop under the window manager and the windows that were on their way.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::testing {

// Starts Xvfb with one screen of `screen` ("WxHxD") into `server` (a previous one there is ended
// first) and points DISPLAY at it. Several servers starting at once on a busy machine have taken
// over 30 s to report.
inline Status start_private_xvfb(process::Child& server, const std::string& screen,
                                 std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  process::Spec s{.program = "Xvfb",
                  .args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen}};
  s.pipe_stdin = s.pipe_stderr = false;
  auto x = process::spawn(s);
  if (!x) return fail(x.error());
  server.kill();
  server = std::move(*x);
  std::string number;
  pollfd pfd{server.stdout_fd(), POLLIN, 0};
  char c;
  while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0 && ::read(server.stdout_fd(), &c, 1) == 1 && c != '\n')
    number += c;
  if (number.empty()) return fail("Xvfb did not report a display");
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return {};
}

}  // namespace varo::testing
