#include "app/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace varo::app::local_socket {

namespace fs = std::filesystem;

namespace {

// A socket address, with the folder held open while it is in use when the full path does not fit
// into sun_path (a long data folder without XDG_RUNTIME_DIR): the folder is then reached through
// its descriptor, "/proc/self/fd/N/name", which is short and still names the same private folder.
struct SocketAddress {
  sockaddr_un addr{};
  int dir_fd = -1;
  SocketAddress() = default;
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  ~SocketAddress() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

bool fill(std::string_view s, sockaddr_un& addr) {
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool fill_addr(const fs::path& path, SocketAddress& out) {
  out.addr.sun_family = AF_UNIX;
  if (fill(path.native(), out.addr)) return true;
  out.dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd < 0) return false;
  return fill(fmt::format("/proc/self/fd/{}/{}", out.dir_fd, path.filename().native()), out.addr);
}

}  // namespace

Result<int> listen_at(const fs::path& path) {
  SocketAddress a;
  if (!fill_addr(path, a)) return fail(fmt::format("套接字路径过长：{}", path.string()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(text::errno_text(errno));
  ::unlink(path.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    std::string err = text::errno_text(errno);
    ::close(fd);
    return fail(err);
  }
  return fd;
}

int connect_to(const fs::path& path) {
  SocketAddress a;
  if (!fill_addr(path, a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

std::optional<std::string> read_line(int fd, int timeout_ms, std::size_t max) {
  // The limit holds for the whole line: a peer that trickles bytes cannot hold the reader longer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  char c;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return out;
    if (out.size() >= max) return std::nullopt;
    out.push_back(c);
  }
}

bool write_all(int fd, std::string_view data) {
  io::WriteOptions options;
  options.socket = true;
  return io::write_all(fd, data.data(), data.size(), options) == 0;
}

void serve_forever(int listen_fd, std::string name, std::function<void(int fd)> serve, std::size_t max_clients) {
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  auto serve_shared = std::make_shared<std::function<void(int)>>(std::move(serve));
  auto t = threads::spawn(name, [listen_fd, name, serve_shared, active, max_clients] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!peer_is_same_user(fd) || active->load() >= max_clients) {
        ::close(fd);
        continue;
      }
      // Each client on a thread of its own, so a slow one never holds up the next.
      active->fetch_add(1);
      auto worker = threads::spawn(name + "-client", [fd, serve_shared, active] {
        (*serve_shared)(fd);
        active->fetch_sub(1);
      });
      if (worker) {
        worker->detach();
      } else {
        active->fetch_sub(1);
        ::close(fd);
      }
    }
  });
  if (t) t->detach();
}

}  // namespace varo::app::local_socket
