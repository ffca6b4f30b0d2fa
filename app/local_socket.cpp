#include "app/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io.hpp"
#include "core/threads.hpp"

namespace varo::app::local_socket {

namespace fs = std::filesystem;

namespace {
bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}
}  // namespace

Result<int> listen_at(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return fail("套接字路径过长");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  ::unlink(path.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  return fd;
}

int connect_to(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
  std::string out;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return out;
    out.push_back(c);
    if (out.size() > max) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data) {
  io::WriteOptions options;
  options.socket = true;
  return io::write_all(fd, data.data(), data.size(), options) == 0;
}

void serve_forever(int listen_fd, std::string name, std::function<void(int fd)> serve) {
  auto t = threads::spawn(std::move(name), [listen_fd, serve = std::move(serve)] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!peer_is_same_user(fd)) {
        ::close(fd);
        continue;
      }
      serve(fd);
    }
  });
  if (t) t->detach();
}

}  // namespace varo::app::local_socket
