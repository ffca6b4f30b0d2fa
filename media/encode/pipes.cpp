/*
 * Writes one whole block to a pipe and turns the errno-style result of io::write_all into a
 * Status. Zero is success, and a timeout gets its own message when the caller set a deadline.
 */
#include "media/encode/pipes.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/io.hpp"
#include "core/sigpipe.hpp"
#include "core/text.hpp"

namespace varo::media::encode {

Status write_all_to_pipe(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  SigpipeGuard guard;
  io::WriteOptions options;
  options.deadline = deadline;
  const int e = io::write_all(fd, bytes.data(), bytes.size(), options);
  if (e == 0) return {};
  if (e == ETIMEDOUT && deadline) return fail("写入超时：对方在时限内没有读走数据");
  if (e == EPIPE) guard.raised();
  return fail(fmt::format("{} (os error {})", text::errno_text(e), e));
}

}  // namespace varo::media::encode
