/*
 * Decides by a non-blocking file lock whether this process is the running instance, and uses a
 * socket beside the lock file to pass arguments between starts. The holder of the lock listens and
 * answers each message with a line; a start that finds the lock taken connects, sends one line of
 * JSON and waits for that answer. The lock alone settles the role, so a failed listen or handover
 * never leads to a second primary.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/local_socket.hpp"
#include "core/applog.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace varo::app::single_instance {

using json = nlohmann::json;

namespace {
// A later start sends its arguments at once; anything slower or larger is not one of ours.
constexpr int kMessageTimeoutMs = 2000;
constexpr std::size_t kMessageLimit = 64 * 1024;
}  // namespace

Role acquire(const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
             std::function<void(std::vector<std::string>, std::string)> on_second) {
  auto dir = paths::runtime_dir();
  if (!dir) {
    applog::log("warn", "single_instance", "没有可用的私有运行目录，本次启动不做单实例保护");
    return Role::Unavailable;
  }
  auto lock_path = *dir / (identifier + ".lock");
  auto sock_path = *dir / (identifier + ".sock");
  // The primary keeps this descriptor open until it ends, since closing it would give up the lock.
  // The kernel drops the lock with the process, so a lock file left on disk does not block the
  // next start. O_CLOEXEC keeps programs it executes from inheriting the lock and holding it
  // longer.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    applog::log("warn", "single_instance",
                fmt::format("无法打开单实例锁 {}：{}；本次启动不做单实例保护", paths::display(lock_path),
                            text::errno_text(errno)));
    return Role::Unavailable;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // The running instance may still be starting: give it a moment to listen.
    std::string msg = json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Checked only after a try and its 50 ms pause, so at least one try is made, and one begun
    // just before the deadline may end after it.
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
  if (!fd) {
    // The lock still keeps later starts out; they just cannot bring this window forward.
    applog::log(
        "warn", "single_instance",
        fmt::format("单实例套接字 {} 无法监听：{}；之后的启动无法唤起本窗口", paths::display(sock_path), fd.error()));
    return Role::Primary;
  }
  local_socket::serve_forever(*fd, "single-instance", [on_second](int conn) {
    if (auto line = local_socket::read_line(conn, kMessageTimeoutMs, kMessageLimit)) {
      // With exceptions off, malformed text gives a discarded value that is not an object;
      // on_second is then still called, with no arguments and an empty folder.
      json msg = json::parse(*line, nullptr, false);
      std::vector<std::string> a;
      std::string c;
      if (msg.is_object()) {
        if (msg.contains("args") && msg["args"].is_array())
          for (auto& v : msg["args"])
            if (v.is_string()) a.push_back(v.get<std::string>());
        if (msg.contains("cwd") && msg["cwd"].is_string()) c = msg["cwd"].get<std::string>();
      }
      // Runs before the answer is written, so it should return quickly: the sender waits 1000 ms
      // for that line and otherwise tries again while its deadline allows.
      on_second(std::move(a), std::move(c));
      local_socket::write_all(conn, "ok\n");
    }
    ::close(conn);
  });
  return Role::Primary;
}

}  // namespace varo::app::single_instance
