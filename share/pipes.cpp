#include "share/pipes.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/sigpipe.hpp"

namespace varo::share {

Status write_all_to_pipe(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  SigpipeGuard guard;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (deadline) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return fail("写入超时：对方在时限内没有读走数据");
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(remaining.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
      if (r == 0) return fail("写入超时：对方在时限内没有读走数据");
    }
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE) guard.raised();
      return fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace varo::share
