#pragma once
// For tests that stand in for a slow reader of a non-blocking pipe: what is waiting in it now, and
// a bounded wait for a counter the writer side moves.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace varo::testing {

// Appends what the (non-blocking) descriptor holds now to `got`, without waiting for more.
inline void read_available(int fd, std::string& got) {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
}

// Looks every 5 ms until `done` holds, for ten seconds at most; the last look is the answer.
inline bool wait_until(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

}  // namespace varo::testing
