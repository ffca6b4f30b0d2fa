#pragma once
// Writing whole blocks into a child's standard-input pipe. A child that has gone away gives an
// error (never a SIGPIPE that would end this program).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"

namespace varo::media::encode {

// Writes the whole block, repeating partial writes and retrying interrupted ones. Without a
// deadline it blocks until written; with one it gives up when the pipe stays full until then.
Status write_all_to_pipe(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace varo::media::encode
