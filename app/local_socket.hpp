#pragma once
// Private unix sockets of the program (in the private runtime folder of core/paths): sockets made
// 0600, and every peer checked to be the same user.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace varo::app::local_socket {

// Listens on `path` (replacing a stale socket file); the fd, or an error text.
Result<int> listen_at(const std::filesystem::path& path);
// Connects to `path`; -1 when nobody listens.
int connect_to(const std::filesystem::path& path);
// Whether the peer of a connected socket runs as this user.
bool peer_is_same_user(int fd);
// One line (up to '\n', at most `max` bytes) within a time limit for the whole line; none on
// time-out, EOF or a longer line.
std::optional<std::string> read_line(int fd, int timeout_ms, std::size_t max = 1 << 20);
bool write_all(int fd, std::string_view data);

// Accepts connections on a detached thread named `name` and hands each connected fd to `serve`
// (which owns it) on a thread of its own; at most `max_clients` at a time, later ones are closed.
void serve_forever(int listen_fd, std::string name, std::function<void(int fd)> serve, std::size_t max_clients = 8);

}  // namespace varo::app::local_socket
