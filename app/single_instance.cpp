#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/local_socket.hpp"
#include "core/applog.hpp"
#include "core/paths.hpp"

namespace varo::app::single_instance {

using json = nlohmann::json;

Role acquire(const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
             std::function<void(std::vector<std::string>, std::string)> on_second) {
  auto dir = paths::runtime_dir();
  if (!dir) return Role::Unavailable;
  auto lock_path = *dir / (identifier + ".lock");
  auto sock_path = *dir / (identifier + ".sock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Role::Unavailable;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // The running instance may still be starting: give it a moment to listen.
    std::string msg = json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    do {
      int fd = local_socket::connect_to(sock_path);
      if (fd >= 0) {
        bool ok = local_socket::peer_is_same_user(fd) && local_socket::write_all(fd, msg) &&
                  local_socket::read_line(fd, 1000).has_value();
        ::close(fd);
        if (ok) return Role::HandedOver;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return Role::HandedOver;  // another instance holds the lock; never start a second one
  }
  auto fd = local_socket::listen_at(sock_path);
  if (!fd) return Role::Primary;  // the lock still keeps later starts out
  local_socket::serve_forever(*fd, "single-instance", [on_second](int conn) {
    if (auto line = local_socket::read_line(conn, 1000)) {
      json msg = json::parse(*line, nullptr, false);
      std::vector<std::string> a;
      std::string c;
      if (msg.is_object()) {
        if (msg.contains("args") && msg["args"].is_array())
          for (auto& v : msg["args"])
            if (v.is_string()) a.push_back(v.get<std::string>());
        if (msg.contains("cwd") && msg["cwd"].is_string()) c = msg["cwd"].get<std::string>();
      }
      on_second(std::move(a), std::move(c));
      local_socket::write_all(conn, "ok\n");
    }
    ::close(conn);
  });
  return Role::Primary;
}

}  // namespace varo::app::single_instance
